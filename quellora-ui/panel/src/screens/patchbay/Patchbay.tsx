// Every source of every trusted node in one table per node. Its screen is
// still to come; `onOpen` selects a node and returns to its sources.
import type { NodeConnection } from '../../conn/node-connection';

export interface PatchbayProps {
  nodes: readonly NodeConnection[];
  onOpen: (key: string) => void;
}

export function Patchbay(_props: PatchbayProps) {
  return null;
}
