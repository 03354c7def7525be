// The settings of this computer. Its sections are still to come; the dialog
// already opens from the header and closes again.
import type { NodeConnection } from '../../conn/node-connection';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';

export interface SettingsDialogProps {
  local: NodeConnection;
  nodes: readonly NodeConnection[];
  onClose: () => void;
}

export function SettingsDialog({ onClose }: SettingsDialogProps) {
  return <Dialog kind="settings" title={t('set.title')} onClose={onClose} onDismiss={onClose} />;
}
