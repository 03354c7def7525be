// A local core and, when asked, a paired remote core that has accepted this
// computer's login, for the screen tests.
import { ConnectionSet } from '../src/conn/connection-set';
import type { NodeConnection } from '../src/conn/node-connection';
import { FakeNet, LOCAL, info, pairing, peer, type FakeSocket } from './fake-net';
import { step } from './dom';

export interface Nodes {
  net: FakeNet;
  set: ConnectionSet;
  core: FakeSocket;
}

export function localCore(infoExtra: Record<string, unknown> = {}): Nodes {
  const net = new FakeNet();
  const set = new ConnectionSet({ openSocket: net.open });
  const core = net.last(LOCAL).accept();
  step(() => core.push(info('studio', { name: 'Studio', os: 'macos', can_send_video: false, ...infoExtra })));
  return { net, set, core };
}

/** Adds a paired remote core at 10.0.0.2 and logs it in; returns its socket and connection. */
export function trustedRemote(
  { net, set, core }: Nodes,
  id: string,
  infoExtra: Record<string, unknown> = {},
): { socket: FakeSocket; node: NodeConnection } {
  const url = 'ws://10.0.0.2:47800';
  let socket!: FakeSocket;
  step(() => {
    core.push(pairing([id])).push({ type: 'peers', peers: [peer(id, ['10.0.0.2'])] });
    socket = net.last(url).accept().push(info(id, infoExtra));
  });
  const node = set.remotes.value.get(id)!;
  step(() => {
    node.expectedMac.value = 's';
    node.send({ type: 'auth', id: 'studio', nonce: 'n', mac: 'm' });
    socket.push({ type: 'auth_ok', mac: 's' });
  });
  return { socket, node };
}

/** What a socket was sent, without the language the panel tells every local core. */
export const requests = (socket: FakeSocket) => socket.sent.filter((m) => m.type !== 'set_language' && m.type !== 'auth');
