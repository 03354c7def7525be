import { describe, expect, it } from 'vitest';
import type { NodeInfo, Outputs, SourceConfig, Sources } from '../src/conn/records';
import {
  autoChoices,
  buildSource,
  defaultDeviceName,
  derive,
  problem,
  senderChange,
  startState,
  type DialogState,
  type NodeFacts,
} from '../src/screens/source-dialog/rules';
import { source } from './records';

function node(key: string, info: Partial<NodeInfo> | null, extra: Partial<NodeFacts> = {}): NodeFacts {
  return {
    key,
    trusted: true,
    connected: true,
    info: info && {
      id: key,
      name: key,
      os: 'windows',
      version: '1',
      protocol: 3,
      can_send: true,
      decoders: [],
      audio_buffer_ms: 120,
      ...info,
    },
    sources: null,
    outputs: null,
    ...extra,
  };
}

function outputs(extra: Partial<Outputs> = {}): Outputs {
  return {
    audio_devices: [{ name: 'Quellora Game', is_virtual: true, default: false }],
    video_kinds: [{ kind: 'window', label: 'Window', available: true }],
    can_create_virtual: true,
    virtual_driver_installed: true,
    ...extra,
  };
}

const inventory: Sources = {
  windows: [{ id: 1, title: 'News', process: 'chrome.exe', pid: 10 }],
  audio_apps: [
    { pid: 10, process: 'Chrome.exe', active: false },
    { pid: 11, process: 'Chrome.exe', active: true },
    { pid: 12, process: 'OBS.EXE', active: false },
  ],
  audio_devices: [
    { id: 'o1', name: 'Speakers', output: true, default: true },
    { id: 'i1', name: 'Mic', output: false, default: true },
  ],
  foreground: null,
};

const mac = node('local', { os: 'macos', can_send: true, can_send_video: false, name: 'Studio' }, { outputs: outputs() });
const gpc = node('gpc', { name: 'Gaming PC' }, { sources: inventory });

function state(patch: Partial<DialogState>): DialogState {
  return { ...startState(null), ...patch };
}

const gate = (s: DialogState, nodes = [mac, gpc], dest = mac) => problem(s, derive(s, dest, nodes, null));

describe('problem gates', () => {
  const ready = state({ type: 'app', window: { process: 'chrome.exe', title: 'News' }, existingDevice: 'Quellora Game' });
  it.each<[string, DialogState, NodeFacts[], NodeFacts, string | null]>([
    ['no type', state({}), [mac, gpc], mac, 'problem.pickType'],
    ['app without a video sender', ready, [mac], mac, 'problem.noVideoSender'],
    ['game without a Windows sender', state({ type: 'game' }), [mac, node('lnx', { os: 'linux', can_send_video: true })], mac, 'problem.noGameSender'],
    ['game from an untrusted Windows PC', state({ type: 'game' }), [mac, { ...gpc, trusted: false }], mac, 'problem.noGameSender'],
    ['sound with no sender at all', state({ type: 'audio' }), [{ ...mac, info: { ...mac.info!, can_send: false } }], mac, 'problem.noSender'],
    ['app without a window', state({ type: 'app', existingDevice: 'x' }), [mac, gpc], mac, 'problem.pickWindow'],
    ['sound without its origin', state({ type: 'audio', existingDevice: 'x' }), [mac, gpc], mac, 'problem.pickAudio'],
    ['no device chosen among some', { ...ready, existingDevice: null }, [mac, gpc], mac, 'problem.pickVirtual'],
    ['no device to choose', { ...ready, existingDevice: null }, [{ ...mac, outputs: outputs({ audio_devices: [] }) }, gpc], { ...mac, outputs: outputs({ audio_devices: [] }) }, 'problem.noVirtual'],
    ['a new device where none can be made', { ...ready, mode: 'new' }, [mac, gpc], { ...mac, outputs: outputs({ can_create_virtual: false }) }, 'problem.cannotCreate'],
    ['a new device without the driver', { ...ready, mode: 'new' }, [mac, gpc], { ...mac, outputs: outputs({ virtual_driver_installed: false }) }, 'problem.installDriver'],
    ['no sound, no output needed', { ...ready, includeAudio: false, existingDevice: null }, [mac, gpc], mac, null],
    ['no name typed and none to derive', { ...ready, name: '  ', window: { process: '.EXE', title: 'x' } }, [mac, gpc], mac, 'problem.name'],
    ['ready', ready, [mac, gpc], mac, null],
  ])('%s', (_name, s, nodes, dest, expected) => {
    expect(gate(s, nodes, dest)).toBe(expected);
  });
});

describe('names', () => {
  it.each<[string, Partial<DialogState>, string]>([
    ['a game', { type: 'game' }, 'Game'],
    ['an app by its process', { type: 'app', window: { process: 'OBS.EXE', title: 'OBS 30' } }, 'OBS'],
    ['an app with no window yet', { type: 'app' }, ''],
    ['sound from an application', { type: 'audio', origin: 'app', originValue: 'Spotify.Exe' }, 'Spotify'],
    ['sound from a device', { type: 'audio', origin: 'output', originValue: 'Speakers.exe' }, 'Speakers.exe'],
  ])('the automatic name of %s', (_n, patch, name) => {
    expect(derive(state(patch), mac, [mac, gpc], null).autoName).toBe(name);
  });

  it.each([
    ['Chrome (work)', 'Quellora Chrome'],
    ['', 'Quellora Audio'],
    ['(draft)', 'Quellora Audio'],
    ['A'.repeat(40), `Quellora ${'A'.repeat(32)}`],
    [`${'B'.repeat(31)} tail`, `Quellora ${'B'.repeat(31)}`],
    // 32 characters, not code units: the emoji stays whole.
    [`${'C'.repeat(31)}🎮 and more`, `Quellora ${'C'.repeat(31)}🎮`],
    [`${'D'.repeat(31)}\uD83C`, `Quellora ${'D'.repeat(31)}`],
  ])('the default device name of %j is %j', (name, device) => {
    expect(defaultDeviceName(name)).toBe(device);
  });

  it('uses the typed device name trimmed, else the default one', () => {
    const s = state({ type: 'game', mode: 'new', newDevice: '  Cam  ' });
    expect(derive(s, mac, [mac, gpc], null).newDeviceToUse).toBe('Cam');
    expect(derive({ ...s, newDevice: ' ' }, mac, [mac, gpc], null).newDeviceToUse).toBe('Quellora Game');
  });
});

describe('senders and choices', () => {
  it('lists the computers that cannot send video, trusted or not', () => {
    const old = node('old', { name: 'Old PC', os: 'linux', can_send_video: false }, { trusted: false });
    expect(derive(state({ type: 'app' }), mac, [mac, old], null).withoutVideo).toEqual(['Studio', 'Old PC']);
  });

  it('falls back from a saved computer that cannot send to the first other one, then to the destination', () => {
    const s = state({ type: 'audio', fromId: 'gone' });
    expect(derive(s, mac, [mac, gpc], null).sender?.key).toBe('gpc');
    expect(derive(s, mac, [mac], null).sender?.key).toBe('local');
    expect(autoChoices(s, derive(s, mac, [mac, gpc], null))).toEqual({ fromId: 'gpc', window: null, originValue: '' });
  });

  it('merges application names and keeps an edited source that is gone from the inventory', () => {
    const edited = source('e', { kind: { type: 'audio', from: { kind: 'input', device: 'Old mic' } }, video_out: null });
    const d = derive(startState(edited), mac, [mac, gpc], edited);
    expect(d.soundApps).toEqual([
      { process: 'Chrome.exe', active: true },
      { process: 'OBS.EXE', active: false },
    ]);
    expect(d.inputDevices).toEqual([
      { name: 'Old mic', isDefault: false },
      { name: 'Mic', isDefault: true },
    ]);
    expect(d.outputDevices).toEqual([{ name: 'Speakers', isDefault: true }]);
  });

  it('forgets the window and the sound chosen on a sender once another is chosen', () => {
    const s = state({ type: 'app', fromId: 'gpc', window: { process: 'chrome.exe', title: 'News' }, originValue: 'x' });
    expect(senderChange(s, 'gpc')).toBeNull();
    expect(senderChange(s, 'local')).toEqual({ fromId: 'local', window: null, originValue: '' });
    // A fallback to another sender forgets them too.
    const sound = state({ type: 'audio', fromId: 'gpc', originValue: 'OBS.EXE' });
    expect(autoChoices(sound, derive(sound, mac, [mac], null))).toEqual({ fromId: 'local', window: null, originValue: '' });
  });

  it('detects the sound of the chosen window whatever its letter case', () => {
    const d = derive(state({ type: 'app', window: { process: 'chrome.EXE', title: 'x' } }), mac, [mac, gpc], null);
    expect(d.soundDetected).toBe(true);
  });

  it('picks the only virtual device, or switches to a new one when there is none and one can be made', () => {
    const s = state({ type: 'game', fromId: 'gpc' });
    expect(autoChoices(s, derive(s, mac, [mac, gpc], null))).toEqual({ existingDevice: 'Quellora Game' });
    const bare = { ...mac, outputs: outputs({ audio_devices: [] }) };
    expect(autoChoices(s, derive(s, bare, [bare, gpc], null))).toEqual({ mode: 'new' });
    const neither = { ...mac, outputs: outputs({ audio_devices: [], can_create_virtual: false }) };
    expect(autoChoices(s, derive(s, neither, [neither, gpc], null))).toBeNull();
    // A device named "" is a device like any other: chosen once, then nothing more to do.
    const blank = { ...mac, outputs: outputs({ audio_devices: [{ name: '', is_virtual: true, default: false }] }) };
    expect(autoChoices(s, derive(s, blank, [blank, gpc], null))).toEqual({ existingDevice: '' });
    const chosen = { ...s, existingDevice: '' };
    expect(autoChoices(chosen, derive(chosen, blank, [blank, gpc], null))).toBeNull();
    expect(problem(chosen, derive(chosen, blank, [blank, gpc], null))).toBeNull();
    // Before the outputs have arrived nothing is decided.
    const early = { ...mac, outputs: null };
    expect(autoChoices(s, derive(s, early, [early, gpc], null))).toBeNull();
  });
});

describe('saving', () => {
  it('saves a new sound source with an empty id, on, sync 0, no picture and the quality as it stands', () => {
    const s = state({ type: 'audio', fromId: 'gpc', origin: 'app', originValue: 'OBS.EXE', mode: 'new' });
    expect(buildSource(s, derive(s, mac, [mac, gpc], null), null)).toEqual({
      id: '',
      name: 'OBS',
      enabled: true,
      from: 'gpc',
      kind: { type: 'audio', from: { kind: 'app', process: 'OBS.EXE' } },
      video_out: null,
      audio_out: { kind: 'new_virtual', name: 'Quellora OBS' },
      bitrate_mbps: 80,
      fps: 60,
      sync_offset_ms: 0,
    } satisfies SourceConfig);
  });

  it('keeps the closed window, id, switch and sync of an edited app source', () => {
    const edited = source('e1', {
      name: 'Clip',
      enabled: false,
      sync_offset_ms: -40,
      kind: { type: 'app', process: 'vlc.exe', title: 'Clip.mp4', include_audio: true },
      video_out: { kind: 'virtual_monitor', portrait: true },
      audio_out: { kind: 'device', name: 'Quellora Game' },
    });
    const s = startState(edited);
    const d = derive(s, mac, [mac, gpc], edited);
    expect(d.windows[0]).toEqual({ process: 'vlc.exe', title: 'Clip.mp4', open: false });
    expect(d.chosenWindow).toBe(d.windows[0]);
    expect(buildSource(s, d, edited)).toEqual(edited);
  });

  it('never sends a lone surrogate in a name', () => {
    const s = state({ type: 'audio', fromId: 'gpc', origin: 'app', originValue: 'OBS.EXE', mode: 'new', name: 'Cam\uDC00era', newDevice: 'Mix\uD800' });
    const built = buildSource(s, derive(s, mac, [mac, gpc], null), null)!;
    expect(built.name).toBe('Camera');
    expect(built.audio_out).toEqual({ kind: 'new_virtual', name: 'Mix' });
  });

  it('shows and keeps the device an edited source plays on though it is no virtual device', () => {
    const edited = source('e2', { kind: { type: 'game', include_audio: true }, audio_out: { kind: 'device', name: 'Speakers' } });
    const s = startState(edited);
    const d = derive(s, mac, [mac, gpc], edited);
    expect(d.virtualDevices.map((v) => v.name)).toEqual(['Speakers', 'Quellora Game']);
    expect(autoChoices(s, d)).toBeNull();
    expect(buildSource(s, d, edited)?.audio_out).toEqual({ kind: 'device', name: 'Speakers' });
  });

  it('saves nothing while a gate applies', () => {
    const s = state({ type: 'app', fromId: 'gpc' });
    expect(buildSource(s, derive(s, mac, [mac, gpc], null), null)).toBeNull();
  });
});
