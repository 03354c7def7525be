// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FpsResult, FpsTestState, SourceConfig } from '../src/conn/records';
import type { Request } from '../src/conn/requests';
import { FpsTestDialog, ResultView } from '../src/screens/fps-test/FpsTestDialog';
import { FpsProcedure, change, clock, largestSpread, recordingSeconds, unreliable } from '../src/screens/fps-test/procedure';
import { t } from '../src/text/texts';
import { button, mount, step, unmountAll } from './dom';
import { localCore, trustedRemote, type Nodes } from './nodes';
import { configsEvent, source, status } from './records';

describe('frame-rate test rules', () => {
  it.each([
    [1, 480, '8:00'],
    [2, 840, '14:00'],
    [3, 1200, '20:00'],
  ])('%s minute windows ask for %s s of recording, %s', (m, seconds, shown) => {
    expect(recordingSeconds(m)).toBe(seconds);
    expect(clock(seconds)).toBe(shown);
  });

  it.each([
    [-0.04, { rise: false, d: '0.0' }],
    [-0.05, { rise: true, d: '0.1' }],
    [2.46, { rise: false, d: '2.5' }],
  ])('a change of %s%% reads as %j', (percent, expected) => {
    expect(change(percent)).toEqual(expected);
  });

  it('calls a result with a spread above 15% unreliable', () => {
    const result = { labels: [{ spread_percent: 3.2 }, { spread_percent: 16.1 }] } as FpsResult;
    expect([largestSpread(result), unreliable(result)]).toEqual([16.1, true]);
    expect(unreliable({ labels: [{ spread_percent: 15 }] } as FpsResult)).toBe(false);
  });
});

/** A sender and a destination that log what they are sent, with the second of the test it happened in. */
class World {
  readonly log: string[] = [];
  fps: FpsTestState | null = null;
  config: SourceConfig;
  running = true;
  /** What the sender does on `fps_start`. */
  onStart: () => void = () => (this.fps = { phase: 'recording', process: 'game.exe', label: null, error: null, result: null });
  readonly start = Date.now();
  readonly procedure: FpsProcedure;

  constructor(enabled = true) {
    this.config = source('g', { enabled, kind: { type: 'game', include_audio: true } });
    this.procedure = new FpsProcedure({
      fps: () => this.fps,
      forgetFps: () => (this.fps = null),
      toSender: (r) => {
        this.note('sender', r);
        if (r.type === 'fps_start') this.onStart();
      },
      config: () => this.config,
      status: () => status('g', { state: this.running ? 'running' : 'starting' }),
      toDestination: (r) => {
        this.note('dest', r);
        if (r.type === 'save_source') this.config = r.source;
      },
      senderName: () => 'Gaming PC',
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    });
  }

  private note(who: string, r: Request): void {
    const what =
      r.type === 'fps_mark' ? `mark ${r.label}` : r.type === 'save_source' ? (r.source.enabled ? 'on' : 'off') : JSON.stringify(r);
    this.log.push(`${(Date.now() - this.start) / 1000} ${who} ${what}`);
  }
}

const errorText = (e: unknown) => (typeof e === 'object' && e !== null ? t((e as { key: never }).key, (e as { values?: never }).values) : e);

describe('frame-rate test procedure', () => {
  beforeEach(() => vi.useFakeTimers({ now: 0 }));
  afterEach(() => vi.useRealTimers());

  it('runs three rounds of off and on on its schedule and restores the source', async () => {
    const w = new World();
    const run = w.procedure.run('game.exe', 1);
    await vi.advanceTimersByTimeAsync(470_000);
    expect(w.log).toEqual([
      '0 sender {"type":"fps_start","process":"game.exe","seconds":480}',
      '15 dest off',
      '15 sender mark null',
      '25 sender mark mati',
      '85 dest on',
      '85 sender mark null',
      '105 sender mark nyala',
      '165 dest off',
      '165 sender mark null',
      '175 sender mark mati',
      '235 dest on',
      '235 sender mark null',
      '255 sender mark nyala',
      '315 dest off',
      '315 sender mark null',
      '325 sender mark mati',
      '385 dest on',
      '385 sender mark null',
      '405 sender mark nyala',
      '465 sender mark null',
    ]);
    expect(w.procedure.phase.value).toBe('analyzing');
    w.fps = { ...w.fps!, phase: 'done' };
    await vi.advanceTimersByTimeAsync(250);
    await run;
    expect([w.procedure.phase.value, w.procedure.error.value]).toEqual(['done', null]);
  });

  it('gives up after 120 s when the sender never starts recording', async () => {
    const w = new World();
    w.onStart = () => {};
    const run = w.procedure.run('game.exe', 2);
    await vi.advanceTimersByTimeAsync(119_000);
    expect(w.procedure.phase.value).toBe('running');
    await vi.advanceTimersByTimeAsync(1_000);
    await run;
    expect(w.procedure.phase.value).toBe('setup');
    expect(errorText(w.procedure.error.value)).toBe('Recording did not start. Was the admin prompt on Gaming PC declined?');
  });

  it('stops while it waits for the recording to start, touching nothing', async () => {
    const w = new World();
    w.onStart = () => {};
    const run = w.procedure.run('game.exe', 1);
    await vi.advanceTimersByTimeAsync(5_000);
    w.procedure.stop();
    await vi.advanceTimersByTimeAsync(1_000);
    await run;
    expect(w.log).toEqual(['0 sender {"type":"fps_start","process":"game.exe","seconds":480}']);
    expect(w.config.enabled).toBe(true);
    expect(w.procedure.phase.value).not.toBe('running');
    expect(errorText(w.procedure.error.value)).toBe('Stopped.');
  });

  it('shows the sender’s own error when it fails before recording', async () => {
    const w = new World();
    w.onStart = () => (w.fps = { phase: 'failed', process: '', label: null, error: 'PresentMon missing', result: null });
    await w.procedure.run('game.exe', 2);
    expect([w.procedure.phase.value, w.procedure.error.value]).toEqual(['setup', 'PresentMon missing']);
  });

  it('stops a round whose source does not run, and leaves a source that was off off', async () => {
    const w = new World(false);
    w.running = false;
    const run = w.procedure.run('game.exe', 1);
    await vi.advanceTimersByTimeAsync(200_000);
    w.fps = { ...w.fps!, phase: 'done' };
    await vi.advanceTimersByTimeAsync(250);
    await run;
    expect(w.log.slice(1)).toEqual(['15 sender mark null', '25 sender mark mati', '85 dest on', '85 sender mark null', '105 sender mark null', '105 dest off']);
    expect(errorText(w.procedure.error.value)).toContain('The source did not start streaming');
  });

  it('stops at the next second, restores the source and ends without waiting for the analysis', async () => {
    const w = new World();
    const run = w.procedure.run('game.exe', 1);
    await vi.advanceTimersByTimeAsync(30_000);
    w.procedure.stop();
    await vi.advanceTimersByTimeAsync(1_000);
    await run;
    expect(w.log.slice(-2)).toEqual(['31 sender mark null', '31 dest on']);
    expect(w.procedure.phase.value).toBe('done');
    expect(errorText(w.procedure.error.value)).toBe('Stopped.');
  });
});

describe('frame-rate test dialog', () => {
  let nodes: Nodes;
  let root: HTMLElement;
  const game = source('g', { kind: { type: 'game', include_audio: true } });

  beforeEach(() => {
    nodes = localCore();
    trustedRemote(nodes, 'gpc', { name: 'Gaming PC', os: 'windows' });
  });
  afterEach(() => {
    unmountAll();
    nodes.set.dispose();
  });
  const open = () =>
    (root = mount(
      <FpsTestDialog sender={nodes.set.remotes.value.get('gpc')!} destination={nodes.set.local} source={game} onClose={() => {}} />,
    ));

  it('asks for the game of a game source with none in front, prefilled from an app source of the same PC', () => {
    step(() => nodes.core.push(configsEvent([game, source('a')], [status('g')])));
    open();
    expect(root.querySelector<HTMLInputElement>('.fps-process')?.value).toBe('chrome.exe');
    expect(root.textContent).toContain('3 rounds of off and on, about 14:00 in total.');
    expect(button(root, 'Start test')?.disabled).toBe(false);
  });

  it('closes only by its button and Escape, never by a click beside it', () => {
    let closed = 0;
    step(() => nodes.core.push(configsEvent([game], [status('g', { current: 'eldenring.exe' })])));
    root = mount(
      <FpsTestDialog sender={nodes.set.remotes.value.get('gpc')!} destination={nodes.set.local} source={game} onClose={() => closed++} />,
    );
    step(() => (root.querySelector('.overlay') as HTMLElement).click());
    expect(closed).toBe(0);
    step(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(closed).toBe(1);
  });

  it('takes the game in front without asking', () => {
    step(() => nodes.core.push(configsEvent([game], [status('g', { current: 'eldenring.exe' })])));
    open();
    expect(root.querySelector('.fps-process')).toBeNull();
    expect(root.querySelector('h2')?.textContent).toBe('FPS test eldenring.exe · Gaming PC');
  });
});

describe('frame-rate test result', () => {
  afterEach(unmountAll);
  const result = (extra: Partial<FpsResult>): FpsResult => ({
    segments: [],
    labels: [
      { label: 'nyala', runs: 3, avg_fps: 140.04, low_fps: 101.26, spread_percent: 3.2 },
      { label: 'mati', runs: 3, avg_fps: 143.5, low_fps: 110, spread_percent: 1 },
    ],
    drop_percent: 2.41,
    drop_low_percent: -0.05,
    limit_percent: 3,
    passed: true,
    mode_change: null,
    noisy: true,
    ...extra,
  });

  it('gives the verdict and the table, off before on', () => {
    const root = mount(<ResultView result={result({})} senderName="Gaming PC" />);
    expect(root.querySelector('.result.good')?.textContent).toBe('PassedAverage FPS dropped 2.4% with Quellora on (limit 3%).');
    expect([...root.querySelectorAll('tbody tr')].map((r) => r.textContent)).toEqual([
      'Quellora off ×3143.5110.01.0%',
      'Quellora on ×3140.0101.33.2%',
    ]);
    expect(root.textContent).toContain('1% low rose 0.1%.');
    expect(root.textContent).toContain('The FPS went up and down a lot');
  });

  it('warns instead of judging when the spread is above 15%', () => {
    const labels = result({}).labels.map((l, i) => ({ ...l, spread_percent: i === 0 ? 3.2 : 16.1 }));
    const root = mount(<ResultView result={result({ labels })} senderName="Gaming PC" />);
    expect(root.querySelector('.result.good, .result.bad')).toBeNull();
    expect(root.querySelector('.result.warn')?.textContent).toContain('FPS changed up to 16% between parts');
    expect(root.textContent).not.toContain('The FPS went up and down a lot');
  });
});
