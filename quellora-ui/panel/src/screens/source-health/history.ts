// The last minute of three counters per running source, turned into a verdict
// (good, fair, bad) with the reasons. Counters rise over the minute; the
// round trip is judged as reported.
import type { RouteStats } from '../../conn/records';

export const WINDOW_MS = 60_000;
export const MIN_SAMPLES = 5;

export type IssueKind = 'framesLost' | 'audioDrops' | 'encoder' | 'rtt';

/** 0 good, 1 fair, 2 bad. */
export type Level = 0 | 1 | 2;

export interface Issue {
  kind: IssueKind;
  level: Level;
  n: number;
}

export interface Assessment {
  level: Level;
  issues: Issue[];
}

interface Sample {
  at: number;
  framesLost: number;
  audioDrops: number;
  dropped: number;
}

type Counter = 'framesLost' | 'audioDrops' | 'dropped';

const THRESHOLDS: Record<IssueKind, readonly [fair: number, bad: number]> = {
  framesLost: [2, 10],
  audioDrops: [2, 10],
  encoder: [10, 60],
  rtt: [10, 40],
};

/** Sum of the positive steps: a counter that starts again (a restarted route) adds nothing by going back. */
function rise(samples: readonly Sample[], counter: Counter): number {
  let total = 0;
  for (let i = 1; i < samples.length; i++) {
    const step = samples[i]![counter] - samples[i - 1]![counter];
    if (step > 0) total += step;
  }
  return total;
}

export class HealthHistory {
  private readonly samples = new Map<string, Sample[]>();

  record(id: string, running: boolean, stats: RouteStats, now: number = Date.now()): void {
    if (!running) {
      this.forget(id);
      return;
    }
    const list = this.samples.get(id) ?? [];
    list.push({ at: now, framesLost: stats.frames_lost, audioDrops: stats.audio_underruns, dropped: stats.frames_dropped });
    while (list.length > 1 && list[list.length - 1]!.at - list[0]!.at > WINDOW_MS) list.shift();
    this.samples.set(id, list);
  }

  /** Ends the source's minute; its next run starts a new one. */
  forget(id: string): void {
    this.samples.delete(id);
  }

  assess(id: string, stats: RouteStats, hasVideo: boolean, hasSound: boolean): Assessment | null {
    const list = this.samples.get(id);
    if (!list || list.length < MIN_SAMPLES) return null;
    const issues: Issue[] = [];
    const check = (kind: IssueKind, n: number) => {
      const [fair, bad] = THRESHOLDS[kind];
      if (n >= bad) issues.push({ kind, level: 2, n });
      else if (n >= fair) issues.push({ kind, level: 1, n });
    };
    if (hasVideo) check('framesLost', rise(list, 'framesLost'));
    if (hasSound) check('audioDrops', rise(list, 'audioDrops'));
    if (hasVideo) check('encoder', rise(list, 'dropped'));
    if (typeof stats.rtt_ms === 'number') check('rtt', Math.round(stats.rtt_ms));
    // Array sort is stable, so equals keep the order of the checks.
    issues.sort((a, b) => b.level - a.level);
    return { level: issues[0]?.level ?? 0, issues };
  }
}
