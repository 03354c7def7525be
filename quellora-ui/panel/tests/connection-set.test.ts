import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ConnectionSet, pairingKey } from '../src/conn/connection-set';
import { RETRY_MS } from '../src/conn/node-connection';
import { FakeNet, LOCAL, info, pairing, peer } from './fake-net';

const PC = 'ws://10.0.0.2:47800';

let net: FakeNet;
let set: ConnectionSet;
beforeEach(() => {
  vi.useFakeTimers();
  net = new FakeNet();
  set = new ConnectionSet({ openSocket: net.open });
});
afterEach(() => {
  set.dispose();
  vi.useRealTimers();
});

const local = () => net.last(LOCAL);
const keys = () => set.nodes.value.map((n) => n.key);

/** The local core up, listing `peers`; the remote `pc` greets with its challenge. */
function greet(paired: string[]) {
  local().accept().push(info('studio')).push({ type: 'peers', peers: [peer('pc', ['10.0.0.2'])] });
  local().push(pairing(paired));
  const remote = net.last(PC).accept().push(info('pc')).push({ type: 'challenge', nonce: 'c0ffee' });
  return { conn: set.remotes.value.get('pc')!, remote };
}

const signAuths = () => local().sent.filter((m) => m.type === 'sign_auth');

describe('remote connections', () => {
  it('starts with the local core, on the port of the page parameter', () => {
    const other = new ConnectionSet({ search: '?core=47900', openSocket: net.open });
    expect(net.count('ws://127.0.0.1:47900')).toBe(1);
    expect(other.nodes.value.map((n) => [n.key, n.local, n.trusted.value])).toEqual([['local', true, true]]);
    other.dispose();
  });

  it('follows the peer list of the local core', () => {
    local().accept().push({
      type: 'peers',
      peers: [peer('a', ['10.0.0.2', '169.254.0.2']), peer('nowhere', []), peer('b', ['10.0.0.3'], { control_port: 0 })],
    });
    expect(keys()).toEqual(['local', 'a', 'b']);
    expect(net.count('ws://10.0.0.2:47800')).toBe(1);
    expect(net.count('ws://10.0.0.3:47800')).toBe(1);
    const a = set.remotes.value.get('a')!;
    expect([a.local, a.trusted.value]).toEqual([false, false]);

    // The same list again changes nothing; the same peer with its addresses in
    // another order replaces its connection; a peer that left is closed.
    local().push({ type: 'peers', peers: [peer('a', ['10.0.0.2', '169.254.0.2']), peer('b', ['10.0.0.3'])] });
    expect(set.remotes.value.get('a')).toBe(a);
    local().push({ type: 'peers', peers: [peer('a', ['169.254.0.2', '10.0.0.2'])] });
    expect(keys()).toEqual(['local', 'a']);
    expect(set.remotes.value.get('a')).not.toBe(a);
    expect(a.status.value).toBe('terputus');
    expect(net.last('ws://10.0.0.3:47800').closeCalls).toBe(1);
    vi.advanceTimersByTime(5 * RETRY_MS);
    expect(net.count('ws://10.0.0.3:47800')).toBe(1);
  });
});

describe('login', () => {
  it('has the local core sign the challenge of a paired remote and trusts the expected proof', () => {
    const { conn, remote } = greet(['pc']);
    expect(signAuths()).toEqual([{ type: 'sign_auth', peer_id: 'pc', nonce: 'c0ffee' }]);
    local().push({ type: 'auth_signed', peer_id: 'pc', id: 'studio', nonce: 'n1', mac: 'm1', server_mac: 's1' });
    expect(remote.sent).toEqual([{ type: 'auth', id: 'studio', nonce: 'n1', mac: 'm1' }]);
    expect(conn.expectedMac.value).toBe('s1');
    expect(conn.trusted.value).toBe(false);
    remote.push({ type: 'auth_ok', mac: 's1' });
    expect(conn.trusted.value).toBe(true);
    // Trusted: its pushes are its state now.
    remote.push({ type: 'source_configs', sources: [{ id: 'x' }], status: [] });
    expect(conn.configs.value).toEqual([{ id: 'x' }]);
  });

  it('does not trust a remote that answers with another proof', () => {
    const { conn, remote } = greet(['pc']);
    local().push({ type: 'auth_signed', peer_id: 'pc', id: 'studio', nonce: 'n1', mac: 'm1', server_mac: 's1' });
    remote.push({ type: 'auth_ok', mac: 's2' });
    expect(conn.trusted.value).toBe(false);
    expect(conn.authFailed.value).toBe(true);
  });

  it('signs nothing for a remote that is not paired, and drops a signature for no connection', () => {
    const { remote } = greet(['someone-else']);
    expect(signAuths()).toEqual([]);
    local().push({ type: 'auth_signed', peer_id: 'ghost', id: 'studio', nonce: 'n', mac: 'm', server_mac: 's' });
    expect(remote.sent).toEqual([]);
  });
});

describe('pairing changes', () => {
  it('keys on the paired ids, the outgoing state and the incoming requester', () => {
    const base = { paired: [{ id: 'a', name: 'A' }], incoming: null, outgoing: null };
    expect(pairingKey(base)).toBe('[["a"],null,null]');
    expect(
      pairingKey({
        ...base,
        outgoing: { peer_id: 'b', state: 'need_pin', error: null },
        incoming: { from_id: 'c', from_name: 'C', pin: '012345' },
      }),
    ).toBe('[["a"],"need_pin","c"]');
  });

  it('logs in again when the pairing changes, and reconnects a refused remote', () => {
    const { conn, remote } = greet([]);
    expect(signAuths()).toHaveLength(0);

    // Paired now: the login runs with the challenge already there.
    local().push(pairing(['pc'], { peer_id: 'pc', state: 'done', error: null }));
    expect(signAuths()).toHaveLength(1);
    // The same state pushed again is no change.
    local().push(pairing(['pc'], { peer_id: 'pc', state: 'done', error: null }));
    expect(signAuths()).toHaveLength(1);

    local().push({ type: 'auth_signed', peer_id: 'pc', id: 'studio', nonce: 'n1', mac: 'm1', server_mac: 's1' });
    remote.push({ type: 'auth_failed', message: 'authentication failed' });
    expect(conn.authFailed.value).toBe(true);

    // Unpaired elsewhere and paired again: the refused connection starts over
    // for a fresh challenge instead of signing the old one.
    local().push(pairing(['pc']));
    expect(remote.closeCalls).toBe(1);
    expect(signAuths()).toHaveLength(1);
    vi.advanceTimersByTime(RETRY_MS);
    net.last(PC).accept().push(info('pc')).push({ type: 'challenge', nonce: 'fresh' });
    expect(signAuths().at(-1)).toEqual({ type: 'sign_auth', peer_id: 'pc', nonce: 'fresh' });
  });

  it('retries the login of other remotes, which no longer sign once unpaired', () => {
    greet(['pc']);
    expect(signAuths()).toHaveLength(1);
    local().push(pairing([]));
    expect(signAuths()).toHaveLength(1);
  });
});
