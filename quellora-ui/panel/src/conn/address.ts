// Connection addresses: the local core's, a peer's, and their display class.
import type { Peer } from './records';

export const CONTROL_PORT = 47800;

/** The local core: the page parameter "core" when it names a port other than 0. */
export function localCoreUrl(search: string): string {
  const raw = new URLSearchParams(search).get('core');
  const port = raw !== null && raw.trim() !== '' ? Number(raw) : NaN;
  // A value that is no usable port would make the WebSocket constructor throw.
  const usable = Number.isInteger(port) && port > 0 && port <= 65535;
  return `ws://127.0.0.1:${usable ? port : CONTROL_PORT}`;
}

/** One WebSocket address per peer address, in the peer's order. */
export function peerUrls(peer: Peer): string[] {
  const port = peer.control_port || CONTROL_PORT;
  return peer.addrs.map((addr) => `ws://${addr}:${port}`);
}

export type AddressClass = 'local' | 'cable' | 'lan' | 'vpn' | 'other';

export function addressClass(url: string): AddressClass {
  const host = url.replace(/^ws:\/\//, '').replace(/:\d+$/, '');
  if (host === '127.0.0.1') return 'local';
  const parts = host.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d+$/.test(p))) return 'other';
  const [a, b] = parts.map(Number) as [number, number];
  if (a === 169 && b === 254) return 'cable';
  if (a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return 'lan';
  if (a === 100 && b >= 64 && b <= 127) return 'vpn';
  return 'other';
}

/** An address as the PC list shows it before the node has named itself. */
export function shownAddress(url: string): string {
  return url.replace(/^ws:\/\//, '');
}
