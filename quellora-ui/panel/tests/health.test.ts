import { describe, expect, it } from 'vitest';
import type { RouteStats } from '../src/conn/records';
import { HealthHistory } from '../src/screens/source-health/history';
import { rttText } from '../src/screens/source-health/HealthLine';
import { stats } from './records';

/** Records one running sample per second with these counter values. */
function feed(history: HealthHistory, values: Partial<RouteStats>[], start = 0, id = 's'): void {
  values.forEach((v, i) => history.record(id, true, stats(v), start + i * 1000));
}

const lost = (...n: number[]) => n.map((frames_lost) => ({ frames_lost }));

describe('health history', () => {
  it('gives no verdict before five running samples', () => {
    const h = new HealthHistory();
    feed(h, lost(0, 0, 0, 0));
    expect(h.assess('s', stats(), true, true)).toBeNull();
    feed(h, lost(0), 4000);
    expect(h.assess('s', stats(), true, true)).toEqual({ level: 0, issues: [] });
  });

  it.each([
    ['rises by 3: fair', lost(0, 0, 1, 3, 3), { kind: 'framesLost', level: 1, n: 3 }],
    ['rises by 12: bad', lost(0, 0, 5, 12, 12), { kind: 'framesLost', level: 2, n: 12 }],
    ['that restarts from 0 counts only its rises', lost(48, 50, 0, 2, 4), { kind: 'framesLost', level: 1, n: 6 }],
  ])('frames lost %s', (_name, values, issue) => {
    const h = new HealthHistory();
    feed(h, values);
    expect(h.assess('s', stats(), true, false)?.issues).toEqual([issue]);
  });

  it.each([
    [9.4, null],
    [9.6, 1],
    [39.4, 1],
    [40, 2],
  ])('judges a round trip of %s ms rounded', (rtt, level) => {
    const h = new HealthHistory();
    feed(h, [{}, {}, {}, {}, {}]);
    const issues = h.assess('s', stats({ rtt_ms: rtt }), true, true)!.issues;
    expect(issues).toEqual(level === null ? [] : [{ kind: 'rtt', level, n: Math.round(rtt) }]);
  });

  it('judges a sound-only source on its sound and round trip only', () => {
    const h = new HealthHistory();
    feed(h, [0, 1, 2, 3, 4].map((i) => ({ frames_lost: i * 10, frames_dropped: i * 100, audio_underruns: i })));
    expect(h.assess('s', stats(), false, true)).toEqual({ level: 1, issues: [{ kind: 'audioDrops', level: 1, n: 4 }] });
  });

  it('orders issues worst first and keeps the check order among equals', () => {
    const h = new HealthHistory();
    feed(h, [0, 1, 2, 3, 4].map((i) => ({ frames_lost: i, audio_underruns: i * 3, frames_dropped: i * 3 })));
    const result = h.assess('s', stats({ rtt_ms: 50 }), true, true)!;
    expect(result.level).toBe(2);
    expect(result.issues.map((i) => [i.kind, i.level])).toEqual([
      ['audioDrops', 2],
      ['rtt', 2],
      ['framesLost', 1],
      ['encoder', 1],
    ]);
  });

  it('starts a new minute when the source stops running', () => {
    const h = new HealthHistory();
    feed(h, lost(0, 1, 2, 3, 4));
    h.record('s', false, stats(), 5000);
    feed(h, lost(4, 4, 4, 4), 6000);
    expect(h.assess('s', stats(), true, false)).toBeNull();
    feed(h, lost(4), 10_000);
    expect(h.assess('s', stats(), true, false)?.level).toBe(0);
  });

  it('keeps a sample exactly 60 s older than the newest and drops older ones', () => {
    const h = new HealthHistory();
    // Losses only between the first two samples: they count while the first one stays.
    [0, 100, 20_000, 40_000, 59_000].forEach((at, i) => h.record('s', true, stats({ frames_lost: i === 0 ? 0 : 5 }), at));
    h.record('s', true, stats({ frames_lost: 5 }), 60_000);
    expect(h.assess('s', stats(), true, false)?.issues).toEqual([{ kind: 'framesLost', level: 1, n: 5 }]);
    h.record('s', true, stats({ frames_lost: 5 }), 60_001);
    expect(h.assess('s', stats(), true, false)?.issues).toEqual([]);
  });

  it('keeps sources apart', () => {
    const h = new HealthHistory();
    feed(h, lost(0, 5, 10, 15, 20), 0, 'a');
    feed(h, lost(0, 0, 0, 0, 0), 0, 'b');
    expect(h.assess('a', stats(), true, false)?.level).toBe(2);
    expect(h.assess('b', stats(), true, false)?.level).toBe(0);
  });

  it('writes a round trip below 1 ms as <1', () => {
    expect([0.4, 0.99, 1, 1.5, 12.4].map(rttText)).toEqual(['<1', '<1', '1', '2', '12']);
  });
});
