// The panel's connections: the local core, one remote connection per peer
// that the local core lists, and the login by which a remote core becomes
// trusted (the local core signs the remote's challenge for us).
import { computed, effect, signal, untracked, type ReadonlySignal } from '@preact/signals';
import { localCoreUrl, peerUrls } from './address';
import { NodeConnection, openWebSocket, type OpenSocket } from './node-connection';
import { pairedWith } from './nodes';
import type { AuthSigned, PairingState, Peer } from './records';

export interface ConnectionSetOptions {
  /** The page's query string; its parameter "core" picks the local port. */
  search?: string;
  openSocket?: OpenSocket;
}

/** The pairing facts whose change renews the logins to remote cores. */
export function pairingKey(p: PairingState): string {
  return JSON.stringify([
    p.paired.map((peer) => peer.id),
    p.outgoing?.state ?? null,
    p.incoming?.from_id ?? null,
  ]);
}

export class ConnectionSet {
  readonly local: NodeConnection;
  /** Remote connections by peer id, in the order they were made. */
  readonly remotes = signal<ReadonlyMap<string, NodeConnection>>(new Map());
  /** The local connection followed by the remote ones: the node list of every screen. */
  readonly nodes: ReadonlySignal<NodeConnection[]>;

  private readonly openSocket: OpenSocket;
  private lastPairingKey: string | null = null;
  private readonly stopPairingWatch: () => void;

  constructor(options: ConnectionSetOptions = {}) {
    this.openSocket = options.openSocket ?? openWebSocket;
    this.local = new NodeConnection(localCoreUrl(options.search ?? ''), true, 'local', this.openSocket);
    this.local.onPeers = (peers) => this.followPeers(peers);
    this.local.onAuthSigned = (ev) => this.signed(ev);
    this.nodes = computed(() => [this.local, ...this.remotes.value.values()]);
    this.stopPairingWatch = effect(() => {
      const pairing = this.local.pairing.value;
      if (!pairing) return;
      const key = pairingKey(pairing);
      if (key === this.lastPairingKey) return;
      this.lastPairingKey = key;
      untracked(() => this.renewLogins());
    });
  }

  /** Asks the local core to sign this remote core's challenge, when it may. */
  tryLogin(conn: NodeConnection): void {
    const id = conn.info.value?.id;
    const nonce = conn.challenge.value;
    if (!id || nonce === null || conn.trusted.value || !pairedWith(this.local, id)) return;
    this.local.send({ type: 'sign_auth', peer_id: id, nonce });
  }

  /** Closes every connection; the set is not used afterwards. */
  dispose(): void {
    this.stopPairingWatch();
    for (const conn of this.remotes.value.values()) conn.close();
    this.local.close();
  }

  private followPeers(peers: Peer[]): void {
    const byId = new Map(peers.map((p) => [p.id, p]));
    const next = new Map<string, NodeConnection>();
    let changed = false;
    for (const [id, conn] of this.remotes.value) {
      const peer = byId.get(id);
      if (peer && conn.sameUrls(peerUrls(peer))) {
        next.set(id, conn);
      } else {
        conn.close();
        changed = true;
      }
    }
    for (const peer of byId.values()) {
      const urls = peerUrls(peer);
      if (urls.length === 0 || next.has(peer.id)) continue;
      const conn = new NodeConnection(urls, false, peer.id, this.openSocket);
      conn.onChallenge = () => this.tryLogin(conn);
      next.set(peer.id, conn);
      changed = true;
    }
    if (changed) this.remotes.value = next;
  }

  private signed(ev: AuthSigned): void {
    const conn = [...this.remotes.value.values()].find((c) => c.info.value?.id === ev.peer_id);
    if (!conn) return;
    conn.expectedMac.value = ev.server_mac;
    conn.send({ type: 'auth', id: ev.id, nonce: ev.nonce, mac: ev.mac });
  }

  private renewLogins(): void {
    for (const conn of this.remotes.value.values()) {
      if (conn.authFailed.value) conn.reconnect();
      else this.tryLogin(conn);
    }
  }
}
