// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ConnectionSet } from '../src/conn/connection-set';
import { PairingDialogs } from '../src/screens/pairing/PairingDialogs';
import { FakeNet, LOCAL, info, pairing, peer, type FakeSocket } from './fake-net';
import { button, click, key, mount, step, type, unmountAll } from './dom';

let net: FakeNet;
let set: ConnectionSet;
let core: FakeSocket;
let root: HTMLElement;

beforeEach(() => {
  net = new FakeNet();
  set = new ConnectionSet({ openSocket: net.open });
  core = net.last(LOCAL).accept();
  step(() => {
    core.push(info('studio')).push({ type: 'peers', peers: [peer('gpc', ['10.0.0.2'])] });
    net.last('ws://10.0.0.2:47800').accept().push(info('gpc', { name: 'Gaming PC' }));
  });
  root = mount(<PairingDialogs local={set.local} nodes={set.nodes.value} />);
});
afterEach(() => {
  unmountAll();
  set.dispose();
});

const outgoing = (state: string, error: string | null = null) =>
  step(() => core.push(pairing([], { peer_id: 'gpc', state, error })));
const dialog = () => root.querySelector('[data-dialog]');
const sent = () => core.sent.filter((m) => m.type !== 'set_language');

describe('outgoing dialog', () => {
  it.each([
    ['asking', 'Asking Gaming PC to show a PIN…', ['Close']],
    ['checking', 'Checking the PIN…', ['Close']],
    ['done', 'Paired with Gaming PC. Its sources and streams are now encrypted.', ['Close']],
    ['failed', 'Pairing failed: wrong PIN; ask for a new one', ['Close', 'Try again']],
    ['something new', 'Pairing failed: wrong PIN; ask for a new one', ['Close', 'Try again']],
  ])('in state %s says what it waits for', (state, text, foot) => {
    outgoing(state, 'wrong PIN; ask for a new one');
    expect(dialog()?.getAttribute('data-dialog')).toBe('pair-outgoing');
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Pair with Gaming PC');
    expect(dialog()?.querySelector('.dialog-body')?.textContent).toBe(text);
    expect([...dialog()!.querySelectorAll('.dialog-foot button')].map((b) => b.textContent)).toEqual(foot);
  });

  it('shows an empty error when the core gives none', () => {
    outgoing('failed');
    expect(dialog()?.querySelector('.dialog-body')?.textContent).toBe('Pairing failed: ');
  });

  it.each(['asking', 'done'])('sends pair_cancel when closed in state %s', (state) => {
    outgoing(state);
    click(button(root, 'Close'));
    click(root.querySelector('.dialog-head button'));
    expect(sent()).toEqual([{ type: 'pair_cancel' }, { type: 'pair_cancel' }]);
  });

  it('sends a valid PIN without the spaces around it, and only a valid one', () => {
    outgoing('need_pin');
    const field = root.querySelector('input')!;
    expect(root.querySelector('label span')?.textContent).toBe('Type the 6-digit PIN shown on Gaming PC.');
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute('maxlength')).toBe('6');
    expect(field.getAttribute('inputmode')).toBe('numeric');
    expect(field.getAttribute('autocomplete')).toBe('one-time-code');
    const pair = () => button(root, 'Pair')!;
    for (const bad of ['12345', '12a456', '']) {
      type(field, bad);
      expect(pair().disabled).toBe(true);
      key(field, 'Enter');
    }
    expect(sent()).toEqual([]);
    type(field, ' 012345 ');
    expect(pair().disabled).toBe(false);
    key(field, 'Enter');
    click(pair());
    expect(sent()).toEqual([
      { type: 'pair_pin', peer_id: 'gpc', pin: '012345' },
      { type: 'pair_pin', peer_id: 'gpc', pin: '012345' },
    ]);
  });

  it('starts again with an empty PIN field after a failure', () => {
    outgoing('need_pin');
    type(root.querySelector('input'), '999999');
    outgoing('failed', 'wrong PIN; ask for a new one');
    click(button(root, 'Try again'));
    expect(sent()).toEqual([{ type: 'pair_begin', peer_id: 'gpc' }]);
    outgoing('need_pin');
    expect(root.querySelector('input')?.value).toBe('');
  });

  it('names a computer that is not in the node list by its id', () => {
    step(() => core.push(pairing([], { peer_id: 'far-away', state: 'asking', error: null })));
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Pair with far-away');
  });
});

describe('incoming dialog', () => {
  const incoming = { from_id: 'laptop', from_name: 'Laptop', pin: '012345' };

  it('shows the PIN in two groups with the asking name, and declines with pair_cancel', () => {
    step(() => core.push(pairing([], null, incoming)));
    expect(dialog()?.getAttribute('data-dialog')).toBe('pair-incoming');
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Pairing request');
    expect(root.querySelector('.pin')?.textContent).toBe('012 345');
    expect(root.textContent).toContain('Laptop wants to pair with this PC. Type this PIN on Laptop:');
    expect(root.querySelector('.dialog-head button')).toBeNull();
    click(button(root, 'Decline'));
    expect(sent()).toEqual([{ type: 'pair_cancel' }]);
    step(() => core.push(pairing([])));
    expect(dialog()).toBeNull();
  });

  it('waits while this computer is itself asking another one', () => {
    step(() => core.push(pairing([], { peer_id: 'gpc', state: 'asking', error: null }, incoming)));
    expect(dialog()?.getAttribute('data-dialog')).toBe('pair-outgoing');
    step(() => core.push(pairing([], null, incoming)));
    expect(dialog()?.getAttribute('data-dialog')).toBe('pair-incoming');
  });

  it('shows a hostile name as text', () => {
    const name = '<img src=x onerror="alert(1)">';
    step(() => core.push(pairing([], null, { ...incoming, from_name: name })));
    expect(root.querySelector('img')).toBeNull();
    expect(root.querySelector('.dialog-body p')?.textContent).toBe(`${name} wants to pair with this PC. Type this PIN on ${name}:`);
  });
});
