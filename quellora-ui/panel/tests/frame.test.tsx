// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/app/App';
import { FrameState } from '../src/app/frame';
import { ConnectionSet } from '../src/conn/connection-set';
import { absentBridge } from '../src/host/bridge';
import { FakeNet, LOCAL, info, pairing, peer, type FakeSocket } from './fake-net';
import { button, click, key, mount, step, type, unmountAll } from './dom';

const GPC = 'ws://10.0.0.2:47800';
const LAPTOP = 'ws://169.254.7.7:47800';

let net: FakeNet;
let set: ConnectionSet;
let frame: FrameState;
let root: HTMLElement;

beforeEach(() => {
  net = new FakeNet();
  set = new ConnectionSet({ openSocket: net.open });
  frame = new FrameState(set);
  root = mount(<App panel={{ set, bridge: absentBridge, frame }} />);
});
afterEach(() => {
  unmountAll();
  set.dispose();
});

const core = () => net.last(LOCAL);
const entry = (k: string) => root.querySelector(`.pc[data-key="${k}"]`)!;
const entryText = (k: string) => ({
  name: entry(k).querySelector('.pc-name')?.textContent,
  badge: entry(k).querySelector('.badge')?.textContent ?? null,
  details: entry(k).querySelector('.pc-details')?.textContent ?? null,
  actions: [...entry(k).querySelectorAll('.pc-actions button')].map((b) => b.textContent),
});
const header = () => root.querySelector('.core-status')?.textContent;

/** The local core up with two peers: one answering, one address-added that never did. */
function twoPeers(paired: string[]): FakeSocket {
  step(() => {
    core().accept().push(info('studio', { name: 'Studio' }));
    core().push({
      type: 'peers',
      peers: [peer('gpc', ['10.0.0.2']), peer('laptop', ['169.254.7.7'], { manual: true })],
    });
    core().push(pairing(paired));
    net.last(GPC).accept().push(info('gpc', { name: 'Gaming PC', os: 'windows', can_send_video: false }));
    net.last(LAPTOP).drop();
  });
  return net.last(GPC);
}

describe('header', () => {
  it('shows the state of the local core', () => {
    expect(header()).toBe('Connecting to core…');
    step(() => core().drop());
    expect(header()).toBe('The core on this PC is not responding');
  });

  it('names the local core once it has said who it is', () => {
    step(() => core().accept());
    expect(header()).toBe('Core');
    step(() => core().push(info('studio', { name: 'Studio' })));
    expect(header()).toBe('Core Studio');
  });
});

describe('PC list', () => {
  it('shows this PC alone with its badge and the hint for being alone', () => {
    step(() => core().accept().push(info('studio', { name: 'Studio', os: 'macos', can_send_video: false })));
    expect(entryText('local')).toEqual({ name: 'Studio', badge: 'This PC', details: 'Mac · 0 sources · audio source', actions: [] });
    expect(root.textContent).toContain('No other PC found yet.');
    expect(root.querySelector('.switch-view')).toBeNull();
  });

  it('describes unpaired, unreachable and address-added computers', () => {
    twoPeers([]);
    expect(entryText('gpc')).toEqual({
      name: 'Gaming PC',
      badge: null,
      details: 'Windows · local network · not paired',
      actions: ['Pair'],
    });
    expect(entryText('laptop')).toEqual({
      name: '169.254.7.7:47800',
      badge: null,
      details: 'not responding, retrying…',
      actions: ['Forget'],
    });
    expect(root.textContent).not.toContain('No other PC found yet.');
    click(button(entry('gpc'), 'Pair'));
    click(button(entry('laptop'), 'Forget'));
    expect(core().sent.filter((m) => m.type !== 'set_language')).toEqual([
      { type: 'pair_begin', peer_id: 'gpc' },
      { type: 'remove_peer', id: 'laptop' },
    ]);
  });

  it('shows a paired computer and a refused login', () => {
    const gpc = twoPeers(['gpc']);
    expect(entryText('gpc')).toEqual({
      name: 'Gaming PC',
      badge: 'Paired',
      details: 'Windows · local network · 0 sources · video and audio source',
      actions: [],
    });
    step(() => gpc.push({ type: 'challenge', nonce: 'aa' }).push({ type: 'auth_failed', message: 'x' }));
    expect(entryText('gpc').badge).toBe('Key mismatch');
    expect(entryText('gpc').actions).toEqual(['Pair again']);
  });

  it('offers only Forget for an address-added computer that is paired and logged in', () => {
    step(() => {
      core().accept().push(info('studio'));
      core().push({ type: 'peers', peers: [peer('laptop', ['169.254.7.7'], { manual: true })] });
      core().push(pairing(['laptop']));
      net.last(LAPTOP).accept().push(info('laptop', { name: 'Laptop' })).push({ type: 'challenge', nonce: 'cc' });
      core().push({ type: 'auth_signed', peer_id: 'laptop', id: 'studio', nonce: 'n', mac: 'm', server_mac: 's' });
      net.last(LAPTOP).push({ type: 'auth_ok', mac: 's' });
    });
    expect(entry('laptop').getAttribute('data-trusted')).toBe('true');
    expect(entryText('laptop')).toEqual({
      name: 'Laptop',
      badge: 'Paired',
      details: 'linux · direct cable · 0 sources · video and audio source',
      actions: ['Forget'],
    });
  });

  it('adds a PC by its trimmed address and keeps the text on cancel', () => {
    step(() => core().accept());
    click(button(root, 'Add a PC by address'));
    const field = root.querySelector<HTMLInputElement>('.add-form input')!;
    expect(document.activeElement).toBe(field);
    expect(button(root, 'Add')!.disabled).toBe(true);
    type(field, '   ');
    expect(button(root, 'Add')!.disabled).toBe(true);
    type(field, ' 10.8.0.5 ');
    click(button(root, 'Cancel'));
    click(button(root, 'Add a PC by address'));
    const again = root.querySelector<HTMLInputElement>('.add-form input')!;
    expect(again.value).toBe(' 10.8.0.5 ');
    key(again, 'Enter');
    expect(core().sent.filter((m) => m.type === 'add_peer')).toEqual([{ type: 'add_peer', address: '10.8.0.5' }]);
    expect(root.querySelector('.add-form')).toBeNull();
    click(button(root, 'Add a PC by address'));
    expect(root.querySelector<HTMLInputElement>('.add-form input')!.value).toBe('');
  });

  it('selects a computer and falls back to this PC when it leaves the list', () => {
    twoPeers([]);
    click(entry('gpc').querySelector('.pc-main'));
    expect(frame.selected.value.key).toBe('gpc');
    expect(entry('gpc').classList.contains('selected')).toBe(true);
    step(() => core().push({ type: 'peers', peers: [] }));
    expect(frame.selected.value.key).toBe('local');
    expect(entry('local').classList.contains('selected')).toBe(true);
  });
});

describe('toasts', () => {
  it('shows one toast per node error and clears only the one clicked', () => {
    twoPeers([]);
    step(() => {
      set.local.error.value = 'first';
      set.remotes.value.get('laptop')!.error.value = 'second';
    });
    const toasts = () => [...root.querySelectorAll('.toast')].map((t) => t.textContent);
    expect(toasts()).toEqual(['Studio: first', '169.254.7.7:47800: second']);
    click(root.querySelector('.toast'));
    expect(toasts()).toEqual(['169.254.7.7:47800: second']);
    expect(root.querySelector('.toast')?.getAttribute('title')).toBe('Close');
  });
});

describe('patchbay offer', () => {
  const configs = (n: number) => ({
    type: 'source_configs',
    sources: Array.from({ length: n }, (_, i) => ({ id: `s${i}` })),
    status: [],
  });

  it('is offered for two trusted computers with sources, or more than three sources on one', () => {
    const gpc = twoPeers(['gpc']);
    step(() => core().push(configs(1)));
    expect(frame.patchbayOffered.value).toBe(false);
    step(() => core().push(configs(4)));
    expect(frame.patchbayOffered.value).toBe(true);
    step(() => core().push(configs(1)));
    // The remote's sources count only once it is trusted.
    const conn = set.remotes.value.get('gpc')!;
    step(() => {
      conn.expectedMac.value = 's';
      conn.send({ type: 'auth', id: 'studio', nonce: 'n', mac: 'm' });
      gpc.push({ type: 'auth_ok', mac: 's' }).push(configs(1));
    });
    expect(frame.patchbayOffered.value).toBe(true);
    click(button(root, 'Patchbay'));
    expect(frame.patchbayShown.value).toBe(true);
    expect(root.querySelector('.pc-list')).toBeNull();
    step(() => gpc.push(configs(0)));
    expect(frame.patchbayShown.value).toBe(false);
    expect(root.querySelector('.pc-list')).not.toBeNull();
    expect(root.querySelector('.switch-view')).toBeNull();
  });
});
