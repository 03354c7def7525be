// What one entry of the PC list says about its node.
import { addressClass, type AddressClass } from '../../conn/address';
import type { NodeConnection } from '../../conn/node-connection';
import { isPaired } from '../../conn/nodes';
import { t, type TextKey } from '../../text/texts';

export function systemName(os: string): string {
  if (os === 'windows') return 'Windows';
  if (os === 'macos') return 'Mac';
  return os;
}

const CLASS_TEXT: Record<AddressClass, TextKey | null> = {
  cable: 'pc.viaCable',
  lan: 'pc.viaLan',
  vpn: 'pc.viaVpn',
  other: 'pc.viaOther',
  local: null,
};

function classText(node: NodeConnection): string {
  const key = CLASS_TEXT[addressClass(node.url.value)];
  return key ? t(key) : '';
}

export type Badge = { text: string; tone: 'plain' | 'warn' | 'accent' } | null;

export function badge(local: NodeConnection, node: NodeConnection): Badge {
  if (node.local) return { text: t('pc.thisPc'), tone: 'plain' };
  if (!isPaired(local, node)) return null;
  if (node.authFailed.value) return { text: t('pair.mismatch'), tone: 'warn' };
  return { text: t('pair.paired'), tone: 'accent' };
}

/** The details line; empty before `info` unless the node is unreachable. */
export function details(local: NodeConnection, node: NodeConnection): string {
  const info = node.info.value;
  if (!info) return node.status.value === 'terputus' ? t('pc.retrying') : '';
  const parts =
    !node.local && !isPaired(local, node)
      ? [systemName(info.os), classText(node), t('pair.notPaired')]
      : [systemName(info.os), node.local ? '' : classText(node), sourcesText(node.configs.value.length), sends(info)];
  return parts.filter((p) => p !== '').join(' · ');
}

function sourcesText(n: number): string {
  return n === 1 ? t('pc.sources1') : t('pc.sourcesN', { n });
}

function sends(info: { os: string; can_send: boolean; can_send_video?: boolean }): string {
  if (info.can_send_video || (info.can_send && info.os === 'windows')) return t('pc.sendsAv');
  if (info.can_send) return t('pc.sendsAudio');
  return '';
}
