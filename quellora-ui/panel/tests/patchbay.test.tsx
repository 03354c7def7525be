// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Outputs, SourceConfig } from '../src/conn/records';
import { ManualRoutes } from '../src/screens/manual-routes/ManualRoutes';
import { Patchbay } from '../src/screens/patchbay/Patchbay';
import { currentSound, pictureChoices, soundChoices, sourceLabel, withSound } from '../src/screens/patchbay/rules';
import type { FakeSocket } from './fake-net';
import { button, click, mount, step, unmountAll } from './dom';
import { localCore, requests, trustedRemote, type Nodes } from './nodes';
import { configsEvent, source, stats, status } from './records';

const outputs = (extra: Partial<Outputs> = {}): Outputs => ({
  audio_devices: [
    { name: 'MacBook Speakers', is_virtual: false, default: true },
    { name: 'Quellora Game', is_virtual: true, default: false },
  ],
  video_kinds: [
    { kind: 'window', label: 'Window', available: true },
    { kind: 'virtual_monitor', label: 'Virtual monitor', available: true },
  ],
  can_create_virtual: true,
  virtual_driver_installed: true,
  ...extra,
});

describe('patchbay choices', () => {
  it.each<[string, SourceConfig['kind'], string]>([
    ['an app', { type: 'app', process: 'Chrome.EXE', title: 'x', include_audio: true }, 'Chrome'],
    ['a game', { type: 'game', include_audio: true }, 'Game in front'],
    ['sound of an app', { type: 'audio', from: { kind: 'app', process: 'spotify.exe' } }, 'spotify'],
    ['sound of a device', { type: 'audio', from: { kind: 'input', device: 'Mic' } }, 'Mic'],
  ])('labels %s', (_n, kind, label) => {
    expect(sourceLabel(source('a', { kind }))).toBe(label);
  });

  it('offers the virtual monitor only when the node has one, or the source uses it', () => {
    expect(pictureChoices(source('a'), null)).toEqual(['window']);
    expect(pictureChoices(source('a'), outputs())).toEqual(['window', 'monitor', 'monitor-portrait']);
    const onMonitor = source('a', { video_out: { kind: 'virtual_monitor', portrait: false } });
    expect(pictureChoices(onMonitor, null)).toEqual(['window', 'monitor', 'monitor-portrait']);
  });

  it.each<[string, SourceConfig['audio_out'], string[], string]>([
    ['the default speaker', { kind: 'default' }, ['default speaker', 'MacBook Speakers', 'Quellora Game'], ''],
    ['a chosen device', { kind: 'device', name: 'Quellora Game' }, ['MacBook Speakers', 'Quellora Game'], 'Quellora Game'],
    ['a device that has gone', { kind: 'device', name: 'Old' }, ['MacBook Speakers', 'Quellora Game', 'Old'], 'Old'],
    ['a new device not made yet', { kind: 'new_virtual', name: 'Quellora Cam' }, ['Quellora Cam', 'MacBook Speakers', 'Quellora Game'], ''],
    ['a new device that exists', { kind: 'new_virtual', name: 'Quellora Game' }, ['Quellora Game', 'MacBook Speakers', 'Quellora Game'], 'Quellora Game'],
  ])('for %s offers its entries and selects the current one', (_n, audio_out, labels, current) => {
    const config = source('a', { audio_out });
    expect(soundChoices(config, outputs()).map((c) => c.label)).toEqual(labels);
    expect(currentSound(config, outputs())).toBe(current);
  });

  it('saves a chosen device, and nothing for the entry of the current output', () => {
    expect(withSound(source('a'), '')).toBeNull();
    expect(withSound(source('a'), 'Quellora Game')?.audio_out).toEqual({ kind: 'device', name: 'Quellora Game' });
  });
});

describe('patchbay', () => {
  let nodes: Nodes;
  let gpc: FakeSocket;
  let opened: string[];
  let root: HTMLElement;

  beforeEach(() => {
    nodes = localCore();
    gpc = trustedRemote(nodes, 'gpc', { name: 'Gaming PC', os: 'windows' }).socket;
    opened = [];
  });
  afterEach(() => {
    unmountAll();
    nodes.set.dispose();
  });
  const show = () => (root = mount(<Patchbay nodes={nodes.set.nodes.value} onOpen={(k) => opened.push(k)} />));
  const row = (id: string) => root.querySelector(`.pb-row[data-id="${id}"]`)!;
  const choose = (el: Element | null, value: string) =>
    step(() => {
      (el as HTMLSelectElement).value = value;
      el!.dispatchEvent(new Event('change', { bubbles: true }));
    });

  it('asks each trusted node for its outputs once, and shows one table per node', () => {
    step(() => nodes.core.push(configsEvent([source('a', { name: 'News' })], [status('a', { error: 'late' })])));
    show();
    expect(requests(nodes.core)).toEqual([{ type: 'list_outputs' }]);
    expect(requests(gpc)).toEqual([{ type: 'list_outputs' }]);
    expect([...root.querySelectorAll('.pb-group h3')].map((h) => h.textContent)).toEqual(['To Studio', 'To Gaming PC']);
    expect(root.querySelector('.pb-group[data-key="gpc"] .hint')?.textContent).toBe('No sources on this PC yet.');
    expect(row('a').textContent).toBe('APP NewsGaming PC · chromeWindowdefault speaker0 msrunning!');
    expect(row('a').querySelector('.danger-mark')?.getAttribute('title')).toBe('late');
    click(button(root.querySelector('.pb-group[data-key="gpc"]')!, 'Open'));
    expect(opened).toEqual(['gpc']);
  });

  it('saves each change at once to the node of the table', () => {
    const a = source('a');
    step(() => {
      nodes.core.push(configsEvent([a], [status('a')]));
      nodes.core.push({ type: 'outputs', ...outputs() });
    });
    show();
    choose(row('a').querySelector('.pb-picture'), 'monitor-portrait');
    choose(row('a').querySelector('.pb-sound'), 'Quellora Game');
    choose(row('a').querySelector('.pb-sound'), '');
    click(row('a').querySelector('[role="switch"]'));
    // The outputs were there already, so none were asked for.
    expect(requests(nodes.core)).toEqual([
      { type: 'save_source', source: { ...a, video_out: { kind: 'virtual_monitor', portrait: true } } },
      { type: 'save_source', source: { ...a, audio_out: { kind: 'device', name: 'Quellora Game' } } },
      { type: 'save_source', source: { ...a, enabled: false } },
    ]);
  });
});

describe('manual routes', () => {
  let nodes: Nodes;
  let gpc: FakeSocket;
  let root: HTMLElement;
  const route = (id: number, direction: 'send' | 'receive', tag: string | null = null) => ({
    id,
    direction,
    label: 'Desktop',
    peer: '10.0.0.9:47801',
    state: 'running',
    error: null,
    stats: stats({ encode_ms: 4.26, audio_buffer_ms: 99.6 }),
    tag,
  });

  beforeEach(() => {
    vi.useFakeTimers();
    nodes = localCore();
    gpc = trustedRemote(nodes, 'gpc', { name: 'Gaming PC', os: 'windows' }).socket;
  });
  afterEach(() => {
    unmountAll();
    nodes.set.dispose();
    vi.useRealTimers();
  });
  const show = () => (root = mount(<ManualRoutes nodes={nodes.set.nodes.value} />));

  it('shows nothing while every route belongs to a source', () => {
    step(() => nodes.core.push({ type: 'routes', routes: [route(10, 'receive', 'src-1')] }));
    show();
    expect(root.textContent).toBe('');
  });

  it('lists the untagged routes with their statistics and stops a send route', () => {
    step(() => {
      nodes.core.push({ type: 'routes', routes: [route(10, 'receive', 'src-1'), route(3, 'receive')] });
      gpc.push({ type: 'routes', routes: [route(1, 'send')] });
    });
    show();
    const entries = [...root.querySelectorAll('.route')];
    expect(entries.map((e) => e.querySelector('.route-head')?.textContent)).toEqual([
      'RECEIVEOn Studio from 10.0.0.9:47801running',
      'SENDDesktop from Gaming PC to 10.0.0.9:47801runningStop',
    ]);
    expect([...entries[1]!.querySelectorAll('.stat')].map((s) => s.textContent)).toEqual([
      '60 fps',
      '41.3 Mbit/s',
      '4.3 ms encode',
      '0 dropped',
      '100 audio/s',
    ]);
    expect(entries[0]!.querySelector('.base-delay')).not.toBeNull();
    expect(entries[1]!.querySelector('.base-delay')).toBeNull();
    click(button(entries[1]!, 'Stop'));
    expect(requests(gpc).at(-1)).toEqual({ type: 'stop_route', id: 1 });
  });

  it('gives each computer its own base-delay timer', () => {
    step(() => {
      nodes.core.push({ type: 'routes', routes: [route(3, 'receive')] });
      gpc.push({ type: 'routes', routes: [route(4, 'receive')] });
    });
    show();
    const sliders = [...root.querySelectorAll<HTMLInputElement>('.base-delay input')];
    for (const [i, v] of [[0, '200'], [1, '260'], [0, '210']] as const) {
      step(() => {
        sliders[i]!.value = v;
        sliders[i]!.dispatchEvent(new Event('input', { bubbles: true }));
      });
      step(() => vi.advanceTimersByTime(50));
    }
    step(() => vi.advanceTimersByTime(150));
    expect(requests(nodes.core)).toEqual([{ type: 'set_audio_buffer', ms: 210 }]);
    expect(requests(gpc)).toEqual([{ type: 'set_audio_buffer', ms: 260 }]);
  });
});
