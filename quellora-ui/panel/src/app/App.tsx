// The frame: header with the local core's state, the PC list and the content
// of the selected node (or the patchbay), the error toasts and the dialogs.
import { nodeName } from '../conn/nodes';
import type { NodeConnection } from '../conn/node-connection';
import { ManualRoutes } from '../screens/manual-routes/ManualRoutes';
import { PairingDialogs } from '../screens/pairing/PairingDialogs';
import { Patchbay } from '../screens/patchbay/Patchbay';
import { PcList } from '../screens/pc-list/PcList';
import { SettingsDialog } from '../screens/settings/SettingsDialog';
import { SourceList } from '../screens/source-list/SourceList';
import { t } from '../text/texts';
import { PanelContext, type Panel } from './context';

export function App({ panel }: { panel: Panel }) {
  const { set, frame } = panel;
  const local = set.local;
  const nodes = set.nodes.value;
  const selected = frame.selected.value;
  const close = () => (frame.settingsOpen.value = false);
  return (
    <PanelContext.Provider value={panel}>
      <Header panel={panel} />
      {frame.patchbayShown.value ? (
        <main class="full">
          <Patchbay nodes={nodes} onOpen={(key) => frame.open(key)} />
        </main>
      ) : (
        <main class="grid">
          <PcList local={local} nodes={nodes} selected={selected} onSelect={(key) => frame.select(key)} />
          <div class="content">
            <SourceList local={local} destination={selected} nodes={nodes} />
            <ManualRoutes nodes={nodes} />
          </div>
        </main>
      )}
      <Toasts nodes={nodes} />
      <PairingDialogs local={local} nodes={nodes} />
      {frame.settingsOpen.value && <SettingsDialog local={local} nodes={nodes} onClose={close} />}
    </PanelContext.Provider>
  );
}

function Header({ panel }: { panel: Panel }) {
  const { set, frame } = panel;
  const local = set.local;
  const status = local.status.value;
  const text =
    status === 'tersambung'
      ? `Core ${local.info.value?.name ?? ''}`
      : status === 'menyambung'
        ? t('app.coreConnecting')
        : t('app.coreDown');
  const view = frame.view.value;
  return (
    <header>
      <span class="mark" aria-hidden="true">
        <i />
        <i />
      </span>
      <span class="brand">Quellora</span>
      <span class={`core-status ${status}`}>
        <span class="dot" />
        {text.trimEnd()}
      </span>
      <span class="spacer" />
      {frame.patchbayOffered.value && (
        <span class="switch-view">
          <button
            type="button"
            class={view === 'sources' ? 'on' : ''}
            onClick={() => (frame.view.value = 'sources')}
          >
            {t('app.viewSources')}
          </button>
          <button
            type="button"
            class={view === 'patchbay' ? 'on' : ''}
            onClick={() => (frame.view.value = 'patchbay')}
          >
            Patchbay
          </button>
        </span>
      )}
      <button type="button" class="btn" onClick={() => (frame.settingsOpen.value = true)}>
        {t('app.settings')}
      </button>
    </header>
  );
}

function Toasts({ nodes }: { nodes: readonly NodeConnection[] }) {
  const shown = nodes.filter((n) => n.error.value !== null);
  if (shown.length === 0) return null;
  return (
    <div class="toasts">
      {shown.map((node) => (
        <button
          type="button"
          key={node.key}
          class="toast"
          title={t('app.close')}
          onClick={() => (node.error.value = null)}
        >
          {`${nodeName(node)}: ${node.error.value}`}
        </button>
      ))}
    </div>
  );
}
