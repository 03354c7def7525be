import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';

export interface SourceDialogProps {
  destination: NodeConnection;
  nodes: readonly NodeConnection[];
  source: SourceConfig | null;
  onClose: () => void;
}

export function SourceDialog(_props: SourceDialogProps) {
  return null;
}
