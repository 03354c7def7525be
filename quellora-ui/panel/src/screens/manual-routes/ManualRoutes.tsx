// Send and receive routes that belong to no saved source. Its screen is still
// to come; the frame already hands it the node list.
import type { NodeConnection } from '../../conn/node-connection';

export interface ManualRoutesProps {
  nodes: readonly NodeConnection[];
}

export function ManualRoutes(_props: ManualRoutesProps) {
  return null;
}
