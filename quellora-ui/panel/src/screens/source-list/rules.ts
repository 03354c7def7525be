// What the source list shows of one saved source, and the sync nudges: each
// click moves the shown offset at once, and the save follows 200 ms after the
// last click on that source.
import { signal } from '@preact/signals';
import type { NodeConnection } from '../../conn/node-connection';
import type { RouteState, SourceConfig, SourceStatus } from '../../conn/records';
import { t, type TextKey } from '../../text/texts';
import { KeyedDebounce } from '../common/timers';

export const SYNC_MIN_MS = -300;
export const SYNC_MAX_MS = 500;
export const SYNC_STEP_MS = 10;
export const SYNC_SAVE_MS = 200;
/** How long a sent value keeps showing before the saved configuration takes over again. */
export const SYNC_HOLD_MS = 1000;

export const STATE_TEXT: Record<RouteState, TextKey> = {
  starting: 'state.starting',
  running: 'state.running',
  stopped: 'state.stopped',
  failed: 'state.failed',
};

/**
 * Whether a pushed configuration has the shape the screens read. A node of
 * another version may push something else; one odd entry must not take the
 * whole panel down with it.
 */
export function wellFormed(config: SourceConfig): boolean {
  const c = config as Partial<SourceConfig> | null;
  const kind = c?.kind as { type?: unknown } | null | undefined;
  return (
    typeof c?.id === 'string' &&
    typeof c.name === 'string' &&
    typeof c.from === 'string' &&
    typeof c.sync_offset_ms === 'number' &&
    (kind?.type === 'app' || kind?.type === 'audio' || kind?.type === 'game')
  );
}

export function shownState(config: SourceConfig, status: SourceStatus | undefined): RouteState {
  if (!config.enabled) return 'stopped';
  return status?.state ?? 'starting';
}

export const hasVideo = (config: SourceConfig) => config.video_out !== null;
export const hasSound = (config: SourceConfig) => config.audio_out !== null;

/** "+" above 0, the number as it is otherwise. */
export function signed(n: number): string {
  return n > 0 ? `+${n}` : String(n);
}

export function clampSync(ms: number): number {
  return Math.min(SYNC_MAX_MS, Math.max(SYNC_MIN_MS, ms));
}

export function senderNode(nodes: readonly NodeConnection[], config: SourceConfig): NodeConnection | undefined {
  return nodes.find((n) => n.info.value?.id === config.from);
}

export function canMeasureFps(config: SourceConfig, sender: NodeConnection | undefined): boolean {
  return config.enabled && sender !== undefined && sender.trusted.value && sender.info.value?.os === 'windows';
}

export function canCalibrate(
  config: SourceConfig,
  status: SourceStatus | undefined,
  sender: NodeConnection | undefined,
): boolean {
  return (
    config.kind.type === 'app' &&
    config.enabled &&
    hasVideo(config) &&
    hasSound(config) &&
    status?.state === 'running' &&
    sender !== undefined &&
    sender.trusted.value
  );
}

export function description(config: SourceConfig, status: SourceStatus | undefined): string {
  const kind = config.kind;
  switch (kind.type) {
    case 'app':
      return `${kind.title} · ${kind.process}${kind.include_audio ? t('desc.withAudio') : ''}`;
    case 'game': {
      const current = status?.current;
      const what = current ? t('desc.gameNow', { p: current }) : t('desc.gameWaiting');
      return `${what}${kind.include_audio ? t('desc.withAudio') : ''}`;
    }
    case 'audio': {
      const from = kind.from;
      if (from.kind === 'app') return t('desc.audioApp', { p: from.process });
      return t(from.kind === 'output' ? 'desc.outputDevice' : 'desc.inputDevice', { d: from.device });
    }
  }
}

export function outputsText(config: SourceConfig): string {
  const parts: string[] = [];
  const video = config.video_out;
  if (video?.kind === 'window') parts.push(t('out.window', { name: config.name }));
  else if (video?.kind === 'virtual_monitor') parts.push(t(video.portrait ? 'out.monitorPortrait' : 'out.monitor'));
  const audio = config.audio_out;
  if (audio) parts.push(audio.kind === 'default' ? t('out.defaultSpeaker') : audio.name);
  return parts.join(t('list.and'));
}

/** Sync offsets clicked but not yet followed by the saved configuration, per source. */
export class SyncNudges {
  readonly pending = signal<ReadonlyMap<string, number>>(new Map());
  private readonly save = new KeyedDebounce<string>(SYNC_SAVE_MS);
  private readonly hold = new KeyedDebounce<string>(SYNC_HOLD_MS);

  constructor(private readonly send: (source: SourceConfig) => void) {}

  shown(config: SourceConfig): number {
    return this.pending.value.get(config.id) ?? config.sync_offset_ms;
  }

  /** One click of ±10 on `config` as the list shows it now. */
  nudge(config: SourceConfig, delta: number): void {
    const next = clampSync(this.shown(config) + delta);
    this.setPending(config.id, next);
    this.hold.cancel(config.id);
    this.save.schedule(config.id, () => {
      this.send({ ...config, sync_offset_ms: next });
      this.hold.schedule(config.id, () => this.setPending(config.id, null));
    });
  }

  dispose(): void {
    this.save.dispose();
    this.hold.dispose();
  }

  private setPending(id: string, value: number | null): void {
    const next = new Map(this.pending.value);
    if (value === null) next.delete(id);
    else next.set(id, value);
    this.pending.value = next;
  }
}
