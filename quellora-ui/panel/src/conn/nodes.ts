// Small questions that many screens ask about the node list.
import { shownAddress } from './address';
import type { NodeConnection } from './node-connection';

/** The node's own name, or its address before it has sent `info`. */
export function nodeName(node: NodeConnection): string {
  return node.info.value?.name ?? shownAddress(node.url.value);
}

/** The name of the node with this id, or the id itself when no node has it. */
export function nameOfId(nodes: readonly NodeConnection[], id: string): string {
  return nodes.find((n) => n.info.value?.id === id)?.info.value?.name ?? id;
}

/** Whether the local core lists this id among its paired computers. */
export function pairedWith(local: NodeConnection, id: string | undefined): boolean {
  return id !== undefined && (local.pairing.value?.paired ?? []).some((p) => p.id === id);
}

/** Whether the local core lists the node among its paired computers. */
export function isPaired(local: NodeConnection, node: NodeConnection): boolean {
  return pairedWith(local, node.info.value?.id);
}

/** Whether the local core lists the node as an address-added peer. */
export function isAddressAdded(local: NodeConnection, node: NodeConnection): boolean {
  return local.peers.value.some((p) => p.id === node.key && p.manual === true);
}

/**
 * Whether a node of this system has the Quellora virtual audio driver: a Mac, and a Linux
 * node, whose virtual devices are sound-server sinks that stand in for it.
 */
export function hasVirtualDriver(os: string): boolean {
  return os === 'macos' || os === 'linux';
}
