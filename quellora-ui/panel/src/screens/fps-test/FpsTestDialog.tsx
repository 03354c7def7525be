import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';

export interface FpsTestDialogProps {
  sender: NodeConnection;
  destination: NodeConnection;
  source: SourceConfig;
  onClose: () => void;
}

export function FpsTestDialog(_props: FpsTestDialogProps) {
  return null;
}
