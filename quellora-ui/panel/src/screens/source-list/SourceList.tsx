// The saved sources of the selected destination. Its screen is still to come;
// the frame already hands it what it will use.
import type { NodeConnection } from '../../conn/node-connection';

export interface SourceListProps {
  local: NodeConnection;
  destination: NodeConnection;
  nodes: readonly NodeConnection[];
}

export function SourceList(_props: SourceListProps) {
  return null;
}
