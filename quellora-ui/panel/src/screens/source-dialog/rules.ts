// The source dialog's rules, free of components: its state and where it
// starts, what follows from it and from the computers involved, the problem
// gates in their order, and the configuration that saving sends.
import type { NodeConnection } from '../../conn/node-connection';
import type { NodeInfo, Outputs, OutputDevice, SourceConfig, Sources, VideoOutputKind } from '../../conn/records';
import type { TextKey } from '../../text/texts';

export type SourceType = 'app' | 'audio' | 'game';
export type Origin = 'app' | 'output' | 'input';

export interface ChosenWindow {
  process: string;
  title: string;
}

export interface DialogState {
  type: SourceType | null;
  fromId: string;
  name: string;
  window: ChosenWindow | null;
  includeAudio: boolean;
  origin: Origin;
  originValue: string;
  videoOut: string;
  portrait: boolean;
  mode: 'existing' | 'new';
  /** The chosen device; null while none is (a device may be named ""). */
  existingDevice: string | null;
  newDevice: string;
  bitrate: number;
  fps: number;
}

/** What the dialog needs to know of one node; read from its connection's signals. */
export interface NodeFacts {
  key: string;
  trusted: boolean;
  connected: boolean;
  info: NodeInfo | null;
  sources: Sources | null;
  outputs: Outputs | null;
}

export function facts(node: NodeConnection): NodeFacts {
  return {
    key: node.key,
    trusted: node.trusted.value,
    connected: node.status.value === 'tersambung',
    info: node.info.value,
    sources: node.sources.value,
    outputs: node.outputs.value,
  };
}

export function startState(source: SourceConfig | null): DialogState {
  const kind = source?.kind;
  const from = kind?.type === 'audio' ? kind.from : null;
  const audio = source?.audio_out;
  const video = source?.video_out;
  return {
    type: kind?.type ?? null,
    fromId: source?.from ?? '',
    name: source?.name ?? '',
    window: kind?.type === 'app' ? { process: kind.process, title: kind.title } : null,
    includeAudio: kind?.type === 'app' || kind?.type === 'game' ? kind.include_audio : true,
    origin: from?.kind ?? 'app',
    originValue: from ? (from.kind === 'app' ? from.process : from.device) : '',
    videoOut: video?.kind ?? 'window',
    portrait: video?.kind === 'virtual_monitor' && video.portrait,
    mode: audio?.kind === 'new_virtual' ? 'new' : 'existing',
    existingDevice: audio?.kind === 'device' ? audio.name : null,
    newDevice: audio?.kind === 'new_virtual' ? audio.name : '',
    bitrate: source?.bitrate_mbps ?? 80,
    fps: source?.fps ?? 60,
  };
}

export const canSendVideo = (info: NodeInfo) => info.can_send_video === true || info.os === 'windows';

/** A process name without a trailing ".exe", whatever its letter case. */
export const withoutExe = (process: string) => process.replace(/\.exe$/i, '');

/** The text without lone surrogates: a node's JSON reader refuses them. */
export function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '');
}

export function defaultDeviceName(effectiveName: string): string {
  // 32 characters (code points), never half of one.
  const cut = [...wellFormed(effectiveName || 'Audio').replace(/\s*\(.*$/s, '')].slice(0, 32).join('');
  const base = cut.trim();
  return `Quellora ${base || 'Audio'}`;
}

/** The change of sender: what was chosen on the old one (its window or sound) goes with it. */
export function senderChange(state: DialogState, fromId: string): Partial<DialogState> | null {
  if (fromId === state.fromId) return null;
  return { fromId, window: null, originValue: '' };
}

export interface WindowChoice extends ChosenWindow {
  open: boolean;
}

export interface SoundAppChoice {
  process: string;
  active: boolean;
}

export interface DeviceChoice {
  name: string;
  isDefault: boolean;
}

const WINDOW_ONLY: VideoOutputKind[] = [{ kind: 'window', label: 'Window', available: true }];

export interface Derived {
  hasVideo: boolean;
  withoutVideo: string[];
  possibleSenders: NodeFacts[];
  sender: NodeFacts | null;
  inventory: Sources | null;
  windows: WindowChoice[];
  chosenWindow: WindowChoice | null;
  soundApps: SoundAppChoice[];
  outputDevices: DeviceChoice[];
  inputDevices: DeviceChoice[];
  soundDetected: boolean;
  destOutputs: Outputs | null;
  videoKinds: VideoOutputKind[];
  monitorMissing: boolean;
  virtualDevices: OutputDevice[];
  canCreate: boolean;
  driverInstalled: boolean;
  autoName: string;
  effectiveName: string;
  defaultDevice: string;
  newDeviceToUse: string;
  needsSound: boolean;
}

export function derive(
  state: DialogState,
  destination: NodeFacts,
  nodes: readonly NodeFacts[],
  edited: SourceConfig | null,
): Derived {
  const type = state.type;
  const hasVideo = type === 'app' || type === 'game';
  const withoutVideo = nodes.flatMap((n) => (n.info?.can_send && !canSendVideo(n.info) ? [n.info.name] : []));
  const possibleSenders = nodes.filter(
    (n) =>
      n.trusted &&
      n.info?.can_send === true &&
      (type !== 'app' || canSendVideo(n.info)) &&
      (type !== 'game' || n.info.os === 'windows'),
  );
  const sender =
    possibleSenders.find((n) => n.info?.id === state.fromId) ??
    possibleSenders.find((n) => n.key !== destination.key) ??
    possibleSenders[0] ??
    null;
  const inventory = sender?.sources ?? null;
  const editedKind = edited?.kind;

  const windows: WindowChoice[] = (inventory?.windows ?? []).map((w) => ({ process: w.process, title: w.title, open: true }));
  if (editedKind?.type === 'app' && !windows.some((w) => sameWindow(w, editedKind))) {
    windows.unshift({ process: editedKind.process, title: editedKind.title, open: false });
  }
  const chosen = state.window;
  const chosenWindow = chosen ? (windows.find((w) => sameWindow(w, chosen)) ?? null) : null;

  const soundApps: SoundAppChoice[] = [];
  for (const app of inventory?.audio_apps ?? []) {
    const known = soundApps.find((a) => a.process === app.process);
    if (known) known.active ||= app.active;
    else soundApps.push({ process: app.process, active: app.active });
  }
  const editedFrom = editedKind?.type === 'audio' ? editedKind.from : null;
  if (editedFrom?.kind === 'app' && !soundApps.some((a) => a.process === editedFrom.process)) {
    soundApps.push({ process: editedFrom.process, active: false });
  }
  const devices = (output: boolean): DeviceChoice[] => {
    const list = (inventory?.audio_devices ?? [])
      .filter((d) => d.output === output)
      .map((d) => ({ name: d.name, isDefault: d.default }));
    const side = output ? 'output' : 'input';
    if (editedFrom?.kind === side && !list.some((d) => d.name === editedFrom.device)) {
      list.unshift({ name: editedFrom.device, isDefault: false });
    }
    return list;
  };

  const soundDetected =
    chosen !== null &&
    (inventory?.audio_apps ?? []).some((a) => a.process.toLowerCase() === chosen.process.toLowerCase());

  const destOutputs = destination.outputs;
  const autoName =
    type === 'game'
      ? 'Game'
      : type === 'app'
        ? chosen
          ? withoutExe(chosen.process)
          : ''
        : type === 'audio'
          ? state.origin === 'app'
            ? withoutExe(state.originValue)
            : state.originValue
          : '';
  const effectiveName = state.name.trim() || autoName;
  const defaultDevice = defaultDeviceName(effectiveName);
  return {
    hasVideo,
    withoutVideo,
    possibleSenders,
    sender,
    inventory,
    windows,
    chosenWindow,
    soundApps,
    outputDevices: devices(true),
    inputDevices: devices(false),
    soundDetected,
    destOutputs,
    videoKinds: destOutputs?.video_kinds ?? WINDOW_ONLY,
    monitorMissing: (destOutputs?.video_kinds ?? []).some((k) => k.kind === 'virtual_monitor' && !k.available),
    virtualDevices: deviceChoices(destOutputs, edited),
    canCreate: destOutputs?.can_create_virtual ?? false,
    driverInstalled: destOutputs?.virtual_driver_installed ?? false,
    autoName,
    effectiveName,
    defaultDevice,
    newDeviceToUse: state.newDevice.trim() || defaultDevice,
    needsSound: type === 'audio' || (hasVideo && state.includeAudio),
  };
}

// The destination's virtual devices, and in front the device an edited source plays on
// when it is not one of them (picked in the patchbay), so what Save keeps is shown.
function deviceChoices(outputs: Outputs | null, edited: SourceConfig | null): OutputDevice[] {
  const list = (outputs?.audio_devices ?? []).filter((d) => d.is_virtual);
  const kept = edited?.audio_out?.kind === 'device' ? edited.audio_out.name : null;
  if (kept !== null && !list.some((d) => d.name === kept)) list.unshift({ name: kept, is_virtual: false, default: false });
  return list;
}

function sameWindow(a: ChosenWindow, b: ChosenWindow): boolean {
  return a.process === b.process && a.title === b.title;
}

/** The first problem that applies, in order; null when saving is allowed. */
export function problem(state: DialogState, d: Derived): TextKey | null {
  const type = state.type;
  if (type === null) return 'problem.pickType';
  if (d.possibleSenders.length === 0) {
    return type === 'game' ? 'problem.noGameSender' : type === 'app' ? 'problem.noVideoSender' : 'problem.noSender';
  }
  if (type === 'app' && state.window === null) return 'problem.pickWindow';
  if (type === 'audio' && state.originValue === '') return 'problem.pickAudio';
  if (d.needsSound && state.mode === 'existing' && state.existingDevice === null) {
    return d.virtualDevices.length > 0 ? 'problem.pickVirtual' : 'problem.noVirtual';
  }
  if (d.needsSound && state.mode === 'new' && !d.canCreate) return 'problem.cannotCreate';
  if (d.needsSound && state.mode === 'new' && !d.driverInstalled) return 'problem.installDriver';
  if (d.effectiveName === '') return 'problem.name';
  return null;
}

/** The dialog's own corrections while it is open: the sender the fallback picked, and a sound output. */
export function autoChoices(state: DialogState, d: Derived): Partial<DialogState> | null {
  const senderId = d.sender?.info?.id;
  if (senderId !== undefined) {
    const change = senderChange(state, senderId);
    if (change) return change;
  }
  if (d.destOutputs && state.mode === 'existing' && state.existingDevice === null) {
    const first = d.virtualDevices[0];
    if (first) return { existingDevice: first.name };
    if (d.canCreate) return { mode: 'new' };
  }
  return null;
}

/** The configuration to save, or null while saving is not allowed. */
export function buildSource(state: DialogState, d: Derived, edited: SourceConfig | null): SourceConfig | null {
  const senderInfo = d.sender?.info;
  if (problem(state, d) !== null || !senderInfo || state.type === null) return null;
  let kind: SourceConfig['kind'];
  if (state.type === 'game') kind = { type: 'game', include_audio: state.includeAudio };
  else if (state.type === 'app') {
    if (!state.window) return null;
    kind = { type: 'app', process: state.window.process, title: state.window.title, include_audio: state.includeAudio };
  } else {
    const value = state.originValue;
    kind = {
      type: 'audio',
      from: state.origin === 'app' ? { kind: 'app', process: value } : { kind: state.origin, device: value },
    };
  }
  return {
    id: edited?.id ?? '',
    name: wellFormed(d.effectiveName),
    enabled: edited?.enabled ?? true,
    from: senderInfo.id,
    kind,
    video_out: d.hasVideo
      ? state.videoOut === 'virtual_monitor'
        ? { kind: 'virtual_monitor', portrait: state.portrait }
        : { kind: 'window' }
      : null,
    audio_out: d.needsSound
      ? state.mode === 'new'
        ? { kind: 'new_virtual', name: wellFormed(d.newDeviceToUse) }
        : { kind: 'device', name: state.existingDevice ?? '' }
      : null,
    bitrate_mbps: state.bitrate,
    fps: state.fps,
    sync_offset_ms: edited?.sync_offset_ms ?? 0,
  };
}
