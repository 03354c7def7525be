// The frame-rate test as the panel drives it: the sender records the game's
// frame rate for the whole test while the panel switches the source off and
// on in three rounds and labels each measuring window. Free of components;
// it reads and sends through `FpsEnv` and waits through its `sleep`.
import { signal } from '@preact/signals';
import type { FpsResult, FpsTestState, SourceConfig, SourceStatus } from '../../conn/records';
import type { Request } from '../../conn/requests';
import { t, type TextKey, type TextValues } from '../../text/texts';

export const LEAD_IN_S = 15;
export const ROUNDS = 3;
export const SETTLE_S = { mati: 10, nyala: 20 } as const;
export const POLL_MS = 250;
export const START_WAIT_S = 120;
export const ANALYSIS_EXTRA_S = 60;
export const UNRELIABLE_SPREAD = 15;
/** A change of at most this many percent counts as a rise. */
export const RISE_AT = -0.05;

export type Label = 'mati' | 'nyala';
export type Phase = 'setup' | 'running' | 'analyzing' | 'done';

/** Seconds the sender is asked to record for measuring windows of `minutes`. */
export function recordingSeconds(minutes: number): number {
  return LEAD_IN_S + ROUNDS * (SETTLE_S.mati + SETTLE_S.nyala + 2 * minutes * 60) + 15;
}

/** Seconds as m:ss. */
export function clock(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

export function labelText(label: string): string {
  return label === 'mati' ? t('fps.off') : label === 'nyala' ? t('fps.on') : label;
}

/** The game to measure when the source itself names it. */
export function knownProcess(source: SourceConfig, status: SourceStatus | undefined): string | null {
  const kind = source.kind;
  if (kind.type === 'app') return kind.process;
  if (kind.type === 'game') return status?.current ?? null;
  return kind.from.kind === 'app' ? kind.from.process : null;
}

/** The process of the destination's first app source from the same sender, as a guess to start from. */
export function guessedProcess(source: SourceConfig, configs: readonly SourceConfig[]): string {
  const app = configs.find((c) => c.from === source.from && c.kind.type === 'app');
  return app?.kind.type === 'app' ? app.kind.process : '';
}

export function largestSpread(result: FpsResult): number {
  return result.labels.reduce((max, l) => Math.max(max, l.spread_percent), 0);
}

export const unreliable = (result: FpsResult) => largestSpread(result) > UNRELIABLE_SPREAD;

/** A percentage change as the result says it: a rise or a drop, by its size with one decimal. */
export function change(percent: number): { rise: boolean; d: string } {
  return { rise: percent <= RISE_AT, d: Math.abs(percent).toFixed(1) };
}

export interface FpsEnv {
  /** The sender's last `fps_test` record. */
  fps(): FpsTestState | null;
  forgetFps(): void;
  toSender(request: Request): void;
  /** The destination's configuration and status of the source under test. */
  config(): SourceConfig | undefined;
  status(): SourceStatus | undefined;
  toDestination(request: Request): void;
  senderName(): string;
  sleep(ms: number): Promise<void>;
}

class Stopped extends Error {}
class NotRunning extends Error {}

/** A text that follows the language: a key and its values. */
export interface Text {
  key: TextKey;
  values?: TextValues;
}

export class FpsProcedure {
  readonly phase = signal<Phase>('setup');
  readonly status = signal<Text | null>(null);
  readonly secondsLeft = signal(0);
  readonly secondsPassed = signal(0);
  /** A core's own words, or one of ours. */
  readonly error = signal<string | Text | null>(null);
  private stopFlag = false;

  constructor(private readonly env: FpsEnv) {}

  stop(): void {
    this.stopFlag = true;
  }

  async run(process: string, minutes: number): Promise<void> {
    const env = this.env;
    const total = recordingSeconds(minutes);
    this.error.value = null;
    this.stopFlag = false;
    this.secondsPassed.value = 0;
    this.phase.value = 'running';
    env.forgetFps();

    this.status.value = { key: 'fps.waitAdmin', values: { pc: env.senderName() } };
    env.toSender({ type: 'fps_start', process, seconds: total });
    await this.waitFor(() => (env.fps()?.phase ?? 'idle') !== 'idle', START_WAIT_S);
    const started = env.fps();
    if (started?.phase !== 'recording') {
      this.error.value =
        started?.error ?? (this.stopFlag ? { key: 'fps.cancelled' } : { key: 'fps.noStart', values: { pc: env.senderName() } });
      this.phase.value = 'setup';
      return;
    }

    const wasOn = env.config()?.enabled ?? true;
    try {
      await this.countdown(LEAD_IN_S, { key: 'fps.switch' });
      for (let round = 1; round <= ROUNDS; round++) {
        for (const label of ['mati', 'nyala'] as const) {
          this.switchSource(label === 'nyala');
          env.toSender({ type: 'fps_mark', label: null });
          const values = { round, n: ROUNDS, label: labelText(label) };
          await this.countdown(SETTLE_S[label], { key: 'fps.settling', values });
          if (label === 'nyala' && env.status()?.state !== 'running') throw new NotRunning();
          env.toSender({ type: 'fps_mark', label });
          await this.countdown(minutes * 60, { key: 'fps.recording', values });
        }
      }
    } catch (e) {
      if (e instanceof Stopped) this.error.value = { key: 'fps.cancelled' };
      else if (e instanceof NotRunning) this.error.value = { key: 'fps.notRunning' };
      else this.error.value = e instanceof Error ? e.message : String(e);
    }
    env.toSender({ type: 'fps_mark', label: null });
    this.switchSource(wasOn);

    this.phase.value = 'analyzing';
    this.status.value = { key: 'fps.analyzing' };
    await this.waitFor(() => {
      const phase = env.fps()?.phase;
      return phase === 'done' || phase === 'failed';
    }, total + ANALYSIS_EXTRA_S);
    const end = env.fps();
    if (end?.phase === 'failed') this.error.value = end.error ?? this.error.value;
    this.phase.value = 'done';
  }

  private switchSource(on: boolean): void {
    const config = this.env.config();
    if (config && config.enabled !== on) this.env.toDestination({ type: 'save_source', source: { ...config, enabled: on } });
  }

  /** Polls every 250 ms, at most `seconds` × 4 times; a stop ends it early with false. */
  private async waitFor(condition: () => boolean, seconds: number): Promise<boolean> {
    for (let i = 0; i < seconds * 4; i++) {
      if (condition()) return true;
      if (this.stopFlag) return false;
      await this.env.sleep(POLL_MS);
    }
    return condition();
  }

  private async countdown(seconds: number, text: Text): Promise<void> {
    this.status.value = text;
    this.secondsLeft.value = seconds;
    while (this.secondsLeft.value > 0) {
      if (this.stopFlag) throw new Stopped();
      await this.env.sleep(1000);
      this.secondsPassed.value += 1;
      this.secondsLeft.value -= 1;
    }
  }
}
