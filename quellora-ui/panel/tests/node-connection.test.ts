import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { NodeConnection, RETRY_MS } from '../src/conn/node-connection';
import { lang } from '../src/text/texts';
import { FakeNet, LOCAL, info } from './fake-net';

const A = 'ws://10.0.0.2:47800';
const B = 'ws://169.254.0.2:47800';

let net: FakeNet;
beforeEach(() => {
  vi.useFakeTimers();
  net = new FakeNet();
});
afterEach(() => {
  vi.useRealTimers();
  lang.value = 'en';
});

describe('connecting', () => {
  it('connects at once and retries 2 s after every close', () => {
    const conn = new NodeConnection(LOCAL, true, 'local', net.open);
    expect(conn.status.value).toBe('menyambung');
    net.last(LOCAL).accept();
    expect(conn.status.value).toBe('tersambung');
    net.last(LOCAL).drop();
    expect(conn.status.value).toBe('terputus');
    vi.advanceTimersByTime(RETRY_MS - 1);
    expect(net.count(LOCAL)).toBe(1);
    vi.advanceTimersByTime(1);
    expect(net.count(LOCAL)).toBe(2);
    expect(conn.status.value).toBe('menyambung');
  });

  it('moves to the next address while none opens and stays on one that opened', () => {
    const conn = new NodeConnection([A, B], false, 'pc', net.open);
    net.last(A).drop();
    expect(conn.url.value).toBe(B);
    vi.advanceTimersByTime(RETRY_MS);
    net.last(B).drop();
    expect(conn.url.value).toBe(A);
    vi.advanceTimersByTime(RETRY_MS);
    net.last(A).drop();
    vi.advanceTimersByTime(RETRY_MS);
    net.last(B).accept().drop();
    expect(conn.url.value).toBe(B);
    vi.advanceTimersByTime(RETRY_MS);
    expect(net.last(B)).toBe(net.sockets.at(-1));
  });

  it('counts an address the browser refuses as an attempt that never opened', () => {
    const refusing = (url: string) => {
      if (url === A) throw new SyntaxError('bad url');
      return net.open(url);
    };
    const conn = new NodeConnection([A, B], false, 'pc', refusing);
    expect(conn.status.value).toBe('terputus');
    vi.advanceTimersByTime(RETRY_MS);
    expect(net.count(B)).toBe(1);
  });

  it('stops for good on close, also with a retry pending', () => {
    const conn = new NodeConnection(LOCAL, true, 'local', net.open);
    net.last(LOCAL).drop();
    conn.close();
    vi.advanceTimersByTime(10 * RETRY_MS);
    expect(net.count(LOCAL)).toBe(1);
    const open = new NodeConnection(A, false, 'pc', net.open);
    net.last(A).accept();
    open.close();
    vi.advanceTimersByTime(10 * RETRY_MS);
    expect(net.count(A)).toBe(1);
    expect(open.status.value).toBe('terputus');
  });

  it('compares address lists in order', () => {
    const conn = new NodeConnection([A, B], false, 'pc', net.open);
    expect(conn.sameUrls([A, B])).toBe(true);
    expect(conn.sameUrls([B, A])).toBe(false);
    expect(conn.sameUrls([A])).toBe(false);
  });
});

describe('sending', () => {
  it('sends one JSON frame when open and records the not-connected error otherwise, without a queue', () => {
    const conn = new NodeConnection(A, false, 'pc', net.open);
    conn.send({ type: 'list_outputs' });
    expect(conn.error.value).toBe(`not connected to ${A}`);
    lang.value = 'id';
    conn.send({ type: 'list_outputs' });
    expect(conn.error.value).toBe(`belum tersambung ke ${A}`);
    net.last(A).accept();
    conn.send({ type: 'remove_source', id: 's1' });
    expect(net.last(A).sent).toEqual([{ type: 'remove_source', id: 's1' }]);
  });
});

describe('events', () => {
  const state = [
    { type: 'sources', windows: [], audio_apps: [], audio_devices: [], foreground: null },
    { type: 'routes', routes: [{ id: 1 }] },
    { type: 'outputs', audio_devices: [], video_kinds: [], can_create_virtual: true, virtual_driver_installed: false },
    { type: 'remote', enabled: true, urls: [], qr_svg: null },
    { type: 'source_configs', sources: [{ id: 's1' }], status: [{ id: 's1' }] },
    { type: 'peers', peers: [{ id: 'p' }] },
    { type: 'fps_test', phase: 'idle', process: '', label: null, error: null, result: null },
    { type: 'obs', enabled: true },
    { type: 'calibration', phase: 'idle', tag: 's1' },
    { type: 'pairing', paired: [], incoming: null, outgoing: null },
  ];
  const snapshot = (c: NodeConnection) => ({
    sources: c.sources.value,
    routes: c.routes.value,
    outputs: c.outputs.value,
    remote: c.remote.value,
    configs: c.configs.value,
    statuses: c.statuses.value,
    peers: c.peers.value,
    fps: c.fps.value,
    obs: c.obs.value,
    calibration: c.calibration.value,
    pairing: c.pairing.value,
  });

  it('keeps the last record of every kind, without its type, from the local core', () => {
    const conn = new NodeConnection(LOCAL, true, 'local', net.open);
    const peers: unknown[] = [];
    conn.onPeers = (p) => peers.push(p);
    const socket = net.last(LOCAL).accept().push(info('studio'));
    for (const e of state) socket.push(e);
    socket.raw('not json').raw('[1,2]').push({ type: 'started', route_id: 3, tag: null });
    const { type: _type, ...studio } = info('studio');
    expect(conn.info.value).toStrictEqual(studio);
    const s = snapshot(conn);
    expect(s.routes).toEqual([{ id: 1 }]);
    expect(s.configs).toEqual([{ id: 's1' }]);
    expect(s.statuses).toEqual([{ id: 's1' }]);
    expect(s.obs).toEqual({ enabled: true });
    expect(s.pairing).toEqual({ paired: [], incoming: null, outgoing: null });
    expect(peers).toEqual([[{ id: 'p' }]]);
    expect(Object.values(s).every((v) => v !== null)).toBe(true);
  });

  it('takes nothing but the login from a remote core that is not trusted', () => {
    const conn = new NodeConnection(A, false, 'pc', net.open);
    const socket = net.last(A).accept().push(info('pc'));
    for (const e of state) socket.push(e);
    expect(conn.info.value?.id).toBe('pc');
    const s = snapshot(conn);
    expect(s).toEqual({
      sources: null, routes: [], outputs: null, remote: null, configs: [], statuses: [], peers: [],
      fps: null, obs: null, calibration: null, pairing: null,
    });
  });

  it('stores a remote challenge and ignores the local one', () => {
    const local = new NodeConnection(LOCAL, true, 'local', net.open);
    const remote = new NodeConnection(A, false, 'pc', net.open);
    const calls: string[] = [];
    local.onChallenge = () => calls.push('local');
    remote.onChallenge = () => calls.push('remote');
    net.last(LOCAL).accept().push({ type: 'challenge', nonce: 'aa' });
    net.last(A).accept().push({ type: 'challenge', nonce: 'bb' });
    expect(local.challenge.value).toBeNull();
    expect(remote.challenge.value).toBe('bb');
    expect(calls).toEqual(['remote']);
  });
});

describe('login answers', () => {
  const remote = () => {
    const conn = new NodeConnection(A, false, 'pc', net.open);
    const socket = net.last(A).accept().push(info('pc')).push({ type: 'challenge', nonce: 'c0' });
    return { conn, socket };
  };
  const login = (conn: NodeConnection, serverMac: string) => {
    conn.expectedMac.value = serverMac;
    conn.send({ type: 'auth', id: 'me', nonce: 'n', mac: 'm' });
  };

  it('trusts only the expected server proof', () => {
    const { conn, socket } = remote();
    login(conn, 'beef');
    socket.push({ type: 'auth_ok', mac: 'beef' });
    expect(conn.trusted.value).toBe(true);
    expect(conn.authFailed.value).toBe(false);
  });

  it.each([
    ['a proof that differs', (conn: NodeConnection) => login(conn, 'beef'), { type: 'auth_ok', mac: 'dead' }],
    ['a proof on a connection that sent no auth', () => {}, { type: 'auth_ok', mac: 'beef' }],
    ['auth_failed', (conn: NodeConnection) => login(conn, 'beef'), { type: 'auth_failed', message: 'x' }],
    ['an English refusal', () => {}, { type: 'error', message: 'authentication failed: that PC is not paired' }],
    ['an Indonesian refusal', () => {}, { type: 'error', message: 'autentikasi gagal: PC itu belum dipasangkan' }],
  ])('counts %s as a refused login', (_name, before, answer) => {
    const { conn, socket } = remote();
    before(conn);
    socket.push(answer);
    expect(conn.trusted.value).toBe(false);
    expect(conn.authFailed.value).toBe(true);
    expect(conn.error.value).toBeNull();
  });

  it('ignores other errors of an untrusted remote and shows those of a trusted one', () => {
    const { conn, socket } = remote();
    socket.push({ type: 'error', message: 'this PC (studio) is not paired with that PC yet' });
    expect(conn.error.value).toBeNull();
    expect(conn.authFailed.value).toBe(false);
    login(conn, 'beef');
    socket.push({ type: 'auth_ok', mac: 'beef' });
    socket.push({ type: 'error', message: 'authentication failed: that PC is not paired' });
    expect(conn.error.value).toBe('authentication failed: that PC is not paired');
    expect(conn.authFailed.value).toBe(false);
  });

  it('lets the newest of two logins in flight decide', () => {
    const { conn, socket } = remote();
    login(conn, 'first');
    login(conn, 'second');
    socket.push({ type: 'auth_ok', mac: 'first' });
    expect(conn.authFailed.value).toBe(false);
    socket.push({ type: 'auth_ok', mac: 'second' });
    expect(conn.trusted.value).toBe(true);
  });

  it('forgets trust, challenge and proof at a close, but keeps a refusal', () => {
    const { conn, socket } = remote();
    login(conn, 'beef');
    socket.push({ type: 'auth_ok', mac: 'beef' });
    socket.drop();
    expect(conn.trusted.value).toBe(false);
    expect(conn.challenge.value).toBeNull();
    expect(conn.expectedMac.value).toBeNull();

    vi.advanceTimersByTime(RETRY_MS);
    net.last(A).accept().push({ type: 'auth_failed', message: 'x' }).drop();
    vi.advanceTimersByTime(RETRY_MS);
    net.last(A).accept();
    expect(conn.authFailed.value).toBe(true);

    const local = new NodeConnection(LOCAL, true, 'local', net.open);
    net.last(LOCAL).accept().drop();
    expect(local.trusted.value).toBe(true);
  });
});
