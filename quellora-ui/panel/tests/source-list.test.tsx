// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionSet } from '../src/conn/connection-set';
import type { NodeConnection } from '../src/conn/node-connection';
import { SourceList } from '../src/screens/source-list/SourceList';
import { signal } from '@preact/signals';
import { canCalibrate, canMeasureFps, clampSync } from '../src/screens/source-list/rules';
import { FakeNet, LOCAL, info, pairing, peer, type FakeSocket } from './fake-net';
import { button, click, mount, step, unmountAll } from './dom';
import { configsEvent, source, stats, status } from './records';

const GPC = 'ws://10.0.0.2:47800';

let net: FakeNet;
let set: ConnectionSet;
let core: FakeSocket;
let root: HTMLElement;

beforeEach(() => {
  vi.useFakeTimers();
  net = new FakeNet();
  set = new ConnectionSet({ openSocket: net.open });
  core = net.last(LOCAL).accept();
  step(() => core.push(info('studio', { name: 'Studio', os: 'macos' })).push(pairing(['gpc'])));
});
afterEach(() => {
  unmountAll();
  set.dispose();
  vi.useRealTimers();
});

function show(destination: NodeConnection = set.local): void {
  root = mount(<SourceList local={set.local} destination={destination} nodes={set.nodes.value} />);
}
const push = (event: Record<string, unknown>) => step(() => core.push(event));
const saves = () => core.sent.filter((m) => m.type !== 'set_language');
const entry = (id: string) => root.querySelector(`.source[data-id="${id}"]`)!;
const wait = (ms: number) => step(() => vi.advanceTimersByTime(ms));
const syncValue = (id: string) => entry(id).querySelector('.sync-value')?.textContent;

describe('sync nudges', () => {
  it('clamps to −300 … 500', () => {
    expect([-310, -300, 0, 500, 510].map(clampSync)).toEqual([-300, -300, 0, 500, 500]);
  });

  it('shows each click at once and saves once, 200 ms after the last click', () => {
    push(configsEvent([source('a')], [status('a')]));
    show();
    for (let i = 0; i < 3; i++) {
      click(button(entry('a'), '+10'));
      wait(50);
    }
    expect(syncValue('a')).toBe('+30 ms');
    expect(saves()).toEqual([]);
    wait(150);
    expect(saves()).toEqual([{ type: 'save_source', source: source('a', { sync_offset_ms: 30 }) }]);
    // Until the core's answer has had a second to arrive, the sent value shows.
    wait(999);
    expect(syncValue('a')).toBe('+30 ms');
    wait(1);
    expect(syncValue('a')).toBe('0 ms');
  });

  it.each([
    [490, '+10', 3, 500],
    [-280, '−10', 4, -300],
  ])('from %s, %s clicked %s times stops at %s', (saved, which, clicks, expected) => {
    push(configsEvent([source('a', { sync_offset_ms: saved })], [status('a')]));
    show();
    for (let i = 0; i < clicks; i++) click(button(entry('a'), which));
    wait(200);
    expect(saves()).toEqual([{ type: 'save_source', source: source('a', { sync_offset_ms: expected }) }]);
  });

  it('gives every source its own timer', () => {
    push(configsEvent([source('a'), source('b', { sync_offset_ms: -20 })], [status('a'), status('b')]));
    show();
    click(button(entry('a'), '+10'));
    wait(100);
    click(button(entry('b'), '−10'));
    wait(100);
    expect(saves()).toEqual([{ type: 'save_source', source: source('a', { sync_offset_ms: 10 }) }]);
    wait(100);
    expect(saves().map((m) => (m.source as { sync_offset_ms: number }).sync_offset_ms)).toEqual([10, -30]);
  });

  it('shows the automatic correction rounded and signed', () => {
    push(configsEvent([source('a', { sync_offset_ms: -40 })], [status('a', { stats: stats({ sync_auto_ms: 12.6 }) })]));
    show();
    expect(syncValue('a')).toBe('-40 ms');
    expect(entry('a').querySelector('.sync-auto')?.textContent).toBe('auto +13 ms');
  });
});

describe('offered tests', () => {
  const sender = (os: string, trusted = true) =>
    ({ trusted: signal(trusted), info: signal(info('gpc', { os })) }) as unknown as NodeConnection;

  it.each([
    ['an enabled source of a trusted Windows PC', source('a'), sender('windows'), true],
    ['a source that is off', source('a', { enabled: false }), sender('windows'), false],
    ['a Mac sender', source('a'), sender('macos'), false],
    ['an untrusted sender', source('a'), sender('windows', false), false],
    ['a sender not in the list', source('a'), undefined, false],
  ])('measures the frame rate of %s: %s', (_n, config, node, offered) => {
    expect(canMeasureFps(config, node)).toBe(offered);
  });

  it.each([
    ['a running app with picture and sound', source('a'), 'running', true],
    ['a game', source('a', { kind: { type: 'game', include_audio: true } }), 'running', false],
    ['an app without sound', source('a', { audio_out: null }), 'running', false],
    ['an app that is still starting', source('a'), 'starting', false],
  ] as const)('calibrates %s: %s', (_n, config, state, offered) => {
    expect(canCalibrate(config, status('a', { state }), sender('windows'))).toBe(offered);
  });
});

describe('source entries', () => {
  it('shows a running app source with its description, outputs and statistics', () => {
    push(configsEvent([source('a', { name: 'News' })], [status('a', { stats: stats({ frames_lost: 3 }) })]));
    show();
    expect(entry('a').querySelector('.source-head')?.textContent).toContain('APPNewsrunning');
    expect(entry('a').querySelectorAll('.line')[0]?.textContent).toBe('News · chrome.exe + audio from gpc');
    expect(entry('a').querySelectorAll('.line')[1]?.textContent).toBe('to window "Quellora: News" and default speaker');
    expect([...entry('a').querySelectorAll('.stat')].map((s) => s.textContent)).toEqual([
      '60 fps',
      '41.3 Mbit/s',
      '3 frames lost',
      '119 ms buffer',
      '0 audio drops',
      '0 out of order',
    ]);
  });

  it('shows a source that is off without statistics, health or show button, and turns it on', () => {
    const off = source('a', { enabled: false, audio_out: { kind: 'device', name: 'Quellora News' } });
    push(configsEvent([off], [status('a', { error: 'boom' })]));
    show();
    for (let i = 0; i < 6; i++) push(configsEvent([off], [status('a')]));
    expect(entry('a').classList.contains('off')).toBe(true);
    expect(entry('a').querySelector('.state')?.textContent).toBe('off');
    expect(entry('a').querySelector('.stats, .health, .error')).toBeNull();
    expect(button(entry('a'), 'Show')).toBeUndefined();
    click(entry('a').querySelector('[role="switch"]'));
    expect(saves()).toEqual([{ type: 'save_source', source: { ...off, enabled: true } }]);
  });

  it.each([
    [{ kind: 'default' }, false],
    [{ kind: 'device', name: 'Quellora News' }, true],
    [{ kind: 'new_virtual', name: 'Quellora News' }, true],
  ])('offers listening for a sound output %j: %s', (audio_out, offered) => {
    push(configsEvent([source('a', { audio_out: audio_out as never })], [status('a', { listening: true })]));
    show();
    const listen = button(entry('a'), 'Listening');
    expect(listen !== undefined).toBe(offered);
    if (!listen) return;
    expect(listen.getAttribute('aria-pressed')).toBe('true');
    click(listen);
    expect(saves()).toEqual([{ type: 'listen_source', id: 'a', on: false }]);
  });

  it('turns listening on and raises the window of a running source', () => {
    const heard = source('a', { audio_out: { kind: 'device', name: 'Quellora News' } });
    push(configsEvent([heard], [status('a', { listening: false })]));
    show();
    const listen = button(entry('a'), 'Listen')!;
    expect(listen.getAttribute('aria-pressed')).toBe('false');
    click(listen);
    click(button(entry('a'), 'Show'));
    expect(saves()).toEqual([
      { type: 'listen_source', id: 'a', on: true },
      { type: 'show_source_window', id: 'a' },
    ]);
    push(configsEvent([heard], [status('a', { listening: true })]));
    expect(button(entry('a'), 'Listening')?.getAttribute('aria-pressed')).toBe('true');
  });

  it('describes game and sound sources', () => {
    push(
      configsEvent(
        [
          source('g', { kind: { type: 'game', include_audio: true } }),
          source('w', { kind: { type: 'game', include_audio: false } }),
          source('o', { kind: { type: 'audio', from: { kind: 'output', device: 'Speakers' } }, video_out: null }),
          source('p', { kind: { type: 'audio', from: { kind: 'app', process: 'spotify.exe' } }, video_out: null }),
        ],
        [status('g', { current: 'eldenring.exe' }), status('w')],
      ),
    );
    show();
    const line = (id: string) => entry(id).querySelector('.line')?.firstChild?.textContent;
    expect(['g', 'w', 'o', 'p'].map(line)).toEqual([
      'Game in front: eldenring.exe + audio',
      'Waiting for a fullscreen game',
      'Output device Speakers',
      'App audio spotify.exe',
    ]);
    // Sound alone: no sync row, no show button.
    expect(entry('o').querySelector('.sync-row')).toBeNull();
    expect(button(entry('o'), 'Show')).toBeUndefined();
  });

  it('removes only on a second click within 3 s, and moves the confirmation between sources', () => {
    push(configsEvent([source('a'), source('b')], [status('a'), status('b')]));
    show();
    click(button(entry('a'), 'Remove'));
    expect(button(entry('a'), 'Remove for sure?')).toBeDefined();
    wait(4000);
    click(button(entry('a'), 'Remove'));
    expect(saves()).toEqual([]);
    click(button(entry('b'), 'Remove'));
    expect(button(entry('a'), 'Remove')).toBeDefined();
    wait(2900);
    click(button(entry('b'), 'Remove for sure?'));
    expect(saves()).toEqual([{ type: 'remove_source', id: 'b' }]);
  });

  it('shows the health verdict of a running source from its fifth sample on', () => {
    const a = source('a');
    push(configsEvent([a], [status('a', { stats: stats({ frames_lost: 0, rtt_ms: 0.4 }) })]));
    show();
    for (const lost of [4, 8, 12]) push(configsEvent([a], [status('a', { stats: stats({ frames_lost: lost, rtt_ms: 0.4 }) })]));
    expect(entry('a').querySelector('.health')).toBeNull();
    push(configsEvent([a], [status('a', { stats: stats({ frames_lost: 12, rtt_ms: 0.4 }) })]));
    expect(entry('a').querySelector('.health-level')?.textContent).toBe('Bad connectionnetwork <1 ms');
    expect(entry('a').querySelector('.tip')?.textContent).toBe(
      '12 frames lost in the last minute. Use a LAN cable, or lower the bitrate.',
    );
  });

  it('starts a new minute for a source turned off and on, even when its status went away meanwhile', () => {
    const a = source('a');
    const running = () => push(configsEvent([a], [status('a', { stats: stats({ frames_lost: 0 }) })]));
    show();
    for (let i = 0; i < 5; i++) running();
    expect(entry('a').querySelector('.health')).not.toBeNull();
    push(configsEvent([{ ...a, enabled: false }], []));
    for (let i = 0; i < 4; i++) running();
    expect(entry('a').querySelector('.health')).toBeNull();
    running();
    expect(entry('a').querySelector('.health')).not.toBeNull();
  });
});

describe('the card', () => {
  it('sends the base delay once, 150 ms after the last movement', () => {
    push(configsEvent([source('a')], [status('a')]));
    show();
    const slider = root.querySelector<HTMLInputElement>('.base-delay input')!;
    expect(root.querySelector('.base-delay .value')?.textContent).toBe('120 ms');
    for (const v of ['130', '160', '200']) {
      step(() => {
        slider.value = v;
        slider.dispatchEvent(new Event('input', { bubbles: true }));
      });
      wait(100);
    }
    expect(root.querySelector('.base-delay .value')?.textContent).toBe('200 ms');
    wait(50);
    expect(saves()).toEqual([{ type: 'set_audio_buffer', ms: 200 }]);
  });

  it('has no base delay without a source of both picture and sound', () => {
    push(configsEvent([source('a', { audio_out: null })], [status('a')]));
    show();
    expect(root.querySelector('.base-delay')).toBeNull();
  });

  it('asks to pair a listed remote destination that is not paired, and offers nothing else', () => {
    step(() => {
      core.push(pairing([])).push({ type: 'peers', peers: [peer('gpc', ['10.0.0.2'])] });
      net.last(GPC).accept().push(info('gpc', { name: 'Gaming PC', os: 'windows' }));
    });
    const remote = set.nodes.value[1]!;
    show(remote);
    expect(root.querySelector('h2')?.textContent).toBe('Sources on Gaming PC');
    expect(root.querySelector('.notice p')?.textContent).toBe('Pair with Gaming PC first to manage its sources.');
    expect(button(root, 'Add source')?.disabled).toBe(true);
    expect(root.querySelector('.obs-bar')).toBeNull();
    click(button(root, 'Pair'));
    expect(saves()).toEqual([{ type: 'pair_begin', peer_id: 'gpc' }]);
  });

  it('explains a refused login and offers pairing again', () => {
    step(() => {
      core.push({ type: 'peers', peers: [peer('gpc', ['10.0.0.2'])] });
      net.last(GPC).accept().push(info('gpc', { name: 'Gaming PC' })).push({ type: 'auth_failed' });
    });
    show(set.nodes.value[1]!);
    expect(root.querySelector('.notice p')?.textContent).toContain('Gaming PC no longer accepts');
    expect(button(root, 'Pair again')).toBeDefined();
  });

  it('shows an empty list with its hint, and the OBS bar of a trusted destination', () => {
    push({ type: 'obs', enabled: true, port: 4455, has_password: false, connected: false, error: null, scenes: [], scene: null, streaming: false, reconnecting: false, stream_ms: 0, recording: false, record_ms: 0 });
    show();
    expect(root.textContent).toContain('No sources yet.');
    expect(root.querySelector('.obs-bar')?.textContent).toBe('OBSConnecting to OBS...');
    expect(button(root, 'Add source')?.disabled).toBe(false);
  });
});
