// Scripted WebSockets: every connection attempt the code makes is recorded,
// and the test opens, feeds and closes each one by hand.
import type { OpenSocket, SocketLike } from '../src/conn/node-connection';

export class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  readonly sent: Record<string, unknown>[] = [];
  closeCalls = 0;

  constructor(readonly url: string) {}

  send(text: string): void {
    this.sent.push(JSON.parse(text) as Record<string, unknown>);
  }
  close(): void {
    this.closeCalls += 1;
    this.drop();
  }

  accept(): this {
    this.readyState = 1;
    this.onopen?.({});
    return this;
  }
  push(event: Record<string, unknown>): this {
    this.onmessage?.({ data: JSON.stringify(event) });
    return this;
  }
  raw(data: unknown): this {
    this.onmessage?.({ data });
    return this;
  }
  drop(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({});
  }
  types(): unknown[] {
    return this.sent.map((m) => m.type);
  }
}

export class FakeNet {
  readonly sockets: FakeSocket[] = [];
  readonly open: OpenSocket = (url) => {
    const s = new FakeSocket(url);
    this.sockets.push(s);
    return s;
  };
  /** The newest socket to this address. */
  last(url: string): FakeSocket {
    const s = this.sockets.filter((x) => x.url === url).at(-1);
    if (!s) throw new Error(`no socket to ${url}`);
    return s;
  }
  count(url: string): number {
    return this.sockets.filter((x) => x.url === url).length;
  }
}

export const LOCAL = 'ws://127.0.0.1:47800';

export function info(id: string, extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    type: 'info',
    id,
    name: id,
    os: 'linux',
    version: '0.0.0',
    protocol: 3,
    can_send: true,
    can_send_video: true,
    decoders: ['hevc'],
    audio_buffer_ms: 120,
    ...extra,
  };
}

export function peer(id: string, addrs: string[], extra: Record<string, unknown> = {}): Record<string, unknown> {
  return { id, name: id, os: 'linux', addrs, control_port: 47800, manual: false, ...extra };
}

export function pairing(paired: string[], outgoing: unknown = null, incoming: unknown = null): Record<string, unknown> {
  return { type: 'pairing', paired: paired.map((id) => ({ id, name: id })), incoming, outgoing };
}
