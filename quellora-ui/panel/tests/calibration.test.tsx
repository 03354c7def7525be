// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SourceConfig } from '../src/conn/records';
import { CalibrationDialog, RUN_LIMIT_MS } from '../src/screens/calibration/CalibrationDialog';
import { appName, suggestion } from '../src/screens/calibration/suggestion';
import type { FakeSocket } from './fake-net';
import { button, click, mount, step, unmountAll } from './dom';
import { localCore, requests, trustedRemote, type Nodes } from './nodes';
import { configsEvent, source } from './records';

describe('calibration suggestion', () => {
  it.each([
    [180, 120, 100],
    [180, null, 100],
    [900, 120, 500],
    [-400, 120, -300],
    [85, 120, 10],
    [75, 120, 0],
    [74, 120, -10],
    [80, 200, -80],
    [null, 120, null],
  ])('a measured %s ms with base delay %s suggests %s', (offset, base, expected) => {
    expect(suggestion(offset, base)).toBe(expected);
  });

  it('names the application by its process without .exe, else by the source', () => {
    expect(appName(source('a', { kind: { type: 'app', process: 'Chrome.EXE', title: 't', include_audio: true } }))).toBe('Chrome');
    expect(appName(source('Match', { kind: { type: 'game', include_audio: true } }))).toBe('Match');
  });
});

describe('calibration dialog', () => {
  let nodes: Nodes;
  let gpc: FakeSocket;
  let root: HTMLElement;
  let closed: number;
  const news = source('s1', { sync_offset_ms: 20 });

  function open(src: SourceConfig = news): void {
    const sender = nodes.set.remotes.value.get('gpc')!;
    root = mount(<CalibrationDialog sender={sender} destination={nodes.set.local} source={src} onClose={() => (closed += 1)} />);
  }
  const body = () => root.querySelector('.dialog-body')?.textContent ?? '';
  const run = (extra: Record<string, unknown>) =>
    step(() => gpc.push({ type: 'calibration', phase: 'done', tag: 's1', offset_ms: 180.4, pairs: 6, spread_ms: 3.6, error: null, ...extra }));

  beforeEach(() => {
    vi.useFakeTimers();
    closed = 0;
    nodes = localCore();
    gpc = trustedRemote(nodes, 'gpc', { name: 'Gaming PC', os: 'windows' }).socket;
    step(() => nodes.core.push(configsEvent([news])));
  });
  afterEach(() => {
    unmountAll();
    nodes.set.dispose();
    vi.useRealTimers();
  });

  it('opens the clip, measures, and applies the suggestion to the saved source', () => {
    open();
    click(button(root, 'Open the test video in chrome'));
    expect(body()).toContain('Opened in chrome on Gaming PC.');
    expect(body()).toContain('http://localhost:47800/calibrate');
    click(button(root, 'Start measuring'));
    expect(requests(gpc)).toEqual([
      { type: 'calibrate_open', process: 'chrome.exe' },
      { type: 'calibrate_start', tag: 's1', seconds: 8 },
    ]);
    expect(root.querySelector('.clock')?.textContent).toBe('0:08');
    expect(root.querySelector<HTMLButtonElement>('.dialog-head button')?.disabled).toBe(true);
    step(() => vi.advanceTimersByTime(3000));
    expect(root.querySelector('.clock')?.textContent).toBe('0:05');
    // Another source's run does not end this one.
    run({ tag: 'other' });
    expect(root.querySelector('.clock')).not.toBeNull();
    run({});
    expect(root.querySelector('.result')?.textContent).toBe(
      'chrome shows its picture 180 ms after its sound.Suggested Sync for this source: +100 ms (now +20 ms).',
    );
    expect(body()).toContain('6 flashes measured, varying by 4 ms.');
    click(button(root, 'Use +100 ms'));
    expect(requests(nodes.core).at(-1)).toEqual({ type: 'save_source', source: { ...news, sync_offset_ms: 100 } });
    expect(closed).toBe(1);
  });

  it('shows a failed run with the sender’s error', () => {
    open();
    click(button(root, 'Start measuring'));
    run({ phase: 'failed', offset_ms: null, error: 'no flashes seen' });
    expect(body()).toBe('no flashes seen');
    click(button(root, 'Measure again'));
    expect(button(root, 'Start measuring')).toBeDefined();
  });

  it('takes a refusal of the sender into the dialog and returns to the setup', () => {
    open();
    click(button(root, 'Start measuring'));
    step(() => gpc.push({ type: 'error', message: 'calibrate_start is not available on this node yet' }));
    expect(nodes.set.remotes.value.get('gpc')!.error.value).toBeNull();
    expect(root.querySelector('.error')?.textContent).toBe('calibrate_start is not available on this node yet');
    expect(button(root, 'Start measuring')).toBeDefined();
  });

  it('takes a refusal whose text a toast already shows', () => {
    open();
    const sender = nodes.set.remotes.value.get('gpc')!;
    step(() => (sender.error.value = 'not connected to ws://10.0.0.2:47800'));
    click(button(root, 'Start measuring'));
    step(() => gpc.push({ type: 'error', message: 'not connected to ws://10.0.0.2:47800' }));
    expect(root.querySelector('.error')?.textContent).toBe('not connected to ws://10.0.0.2:47800');
    expect(button(root, 'Start measuring')).toBeDefined();
  });

  it('fails a run whose record never comes, and can then be closed', () => {
    open();
    click(button(root, 'Start measuring'));
    step(() => vi.advanceTimersByTime(RUN_LIMIT_MS - 1000));
    expect(root.querySelector<HTMLButtonElement>('.dialog-head button')?.disabled).toBe(true);
    step(() => vi.advanceTimersByTime(1000));
    expect(body()).toBe('Calibration failed.');
    expect(root.querySelector<HTMLButtonElement>('.dialog-head button')?.disabled).toBe(false);
  });

  it('sends nothing when the source was removed meanwhile, and closes', () => {
    open();
    click(button(root, 'Start measuring'));
    run({});
    step(() => nodes.core.push(configsEvent([])));
    click(button(root, 'Use +100 ms'));
    expect(requests(nodes.core).filter((m) => m.type === 'save_source')).toEqual([]);
    expect(closed).toBe(1);
  });

  it('cannot open a clip for a source without a process', () => {
    open(source('s1', { kind: { type: 'game', include_audio: true } }));
    expect(button(root, 'Open the test video in s1')?.disabled).toBe(true);
  });
});
