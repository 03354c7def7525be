import { describe, expect, it } from 'vitest';
import { addressClass, localCoreUrl, peerUrls } from '../src/conn/address';
import type { Peer } from '../src/conn/records';

describe('addressClass', () => {
  it.each([
    ['ws://169.254.10.2:47800', 'cable'],
    ['ws://10.0.0.5:47800', 'lan'],
    ['ws://172.16.0.1:47800', 'lan'],
    ['ws://172.31.0.1:47800', 'lan'],
    ['ws://172.32.0.1:47800', 'other'],
    ['ws://192.168.1.20:47800', 'lan'],
    ['ws://192.169.1.20:47800', 'other'],
    ['ws://100.64.0.1:47800', 'vpn'],
    ['ws://100.127.1.1:47800', 'vpn'],
    ['ws://100.128.1.1:47800', 'other'],
    ['ws://gaming-pc.local:47800', 'other'],
    ['ws://127.0.0.1:47800', 'local'],
    ['ws://127.0.0.2:47800', 'other'],
    ['ws://10.0.0:47800', 'other'],
    ['ws://[fe80::1]:47800', 'other'],
  ])('%s is %s', (url, cls) => {
    expect(addressClass(url)).toBe(cls);
  });
});

describe('peerUrls', () => {
  const peer = (addrs: string[], control_port: number): Peer => ({ id: 'p', name: 'p', os: 'linux', addrs, control_port });

  it('keeps the order of the addresses and uses the control port', () => {
    expect(peerUrls(peer(['169.254.3.4', '10.0.0.2'], 47810))).toEqual(['ws://169.254.3.4:47810', 'ws://10.0.0.2:47810']);
  });
  it('takes port 0 as the default port', () => {
    expect(peerUrls(peer(['10.0.0.2'], 0))).toEqual(['ws://10.0.0.2:47800']);
  });
  it('gives no address for a peer without addresses', () => {
    expect(peerUrls(peer([], 47800))).toEqual([]);
  });
});

describe('localCoreUrl', () => {
  it.each([
    ['?core=47900', 'ws://127.0.0.1:47900'],
    ['', 'ws://127.0.0.1:47800'],
    ['?core=abc', 'ws://127.0.0.1:47800'],
    ['?core=0', 'ws://127.0.0.1:47800'],
    ['?core=', 'ws://127.0.0.1:47800'],
    ['?core=70000', 'ws://127.0.0.1:47800'],
    ['?core=12.5', 'ws://127.0.0.1:47800'],
  ])('%s connects to %s', (search, url) => {
    expect(localCoreUrl(search)).toBe(url);
  });
});
