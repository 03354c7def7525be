import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';

export interface CalibrationDialogProps {
  sender: NodeConnection;
  destination: NodeConnection;
  source: SourceConfig;
  onClose: () => void;
}

export function CalibrationDialog(_props: CalibrationDialogProps) {
  return null;
}
