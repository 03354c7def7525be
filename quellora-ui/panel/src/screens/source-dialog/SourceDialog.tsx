// Adds a saved source to a destination, or edits one: which computer sends
// what, and where the destination shows and plays it. The rules live in
// rules.ts; each section of the form has a file of its own.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import '../common/common.css';
import { OriginSection } from './OriginSection';
import { OutputSection } from './OutputSection';
import { QualitySection } from './QualitySection';
import { autoChoices, buildSource, derive, facts, problem, startState, type DialogState, type SourceType } from './rules';
import './source-dialog.css';

export interface SourceDialogProps {
  destination: NodeConnection;
  nodes: readonly NodeConnection[];
  source: SourceConfig | null;
  onClose: () => void;
}

const TYPES: [SourceType, string, 'dlg.typeAppDesc' | 'dlg.typeAudioDesc' | 'dlg.typeGameDesc'][] = [
  ['app', 'App', 'dlg.typeAppDesc'],
  ['audio', 'Audio', 'dlg.typeAudioDesc'],
  ['game', 'Game', 'dlg.typeGameDesc'],
];

export function SourceDialog({ destination, nodes, source, onClose }: SourceDialogProps) {
  const state = useSignal<DialogState>(startState(source));
  const s = state.value;
  const update = (patch: Partial<DialogState>) => (state.value = { ...state.value, ...patch });
  const dest = facts(destination);
  const d = derive(s, dest, nodes.map(facts), source);
  const senderNode = nodes.find((n) => n.key === d.sender?.key);
  const gate = problem(s, d);

  // Runs when the correction itself changes, so one that changes nothing cannot loop.
  const patch = autoChoices(s, d);
  const patchKey = JSON.stringify(patch);
  useEffect(() => {
    if (patch) update(patch);
  }, [patchKey]);
  const listSources = () => senderNode?.send({ type: 'list_sources' });
  useEffect(() => {
    if (d.sender?.connected) listSources();
  }, [d.sender?.key, d.sender?.connected]);
  useEffect(() => {
    if (dest.connected) destination.send({ type: 'list_outputs' });
  }, [dest.connected]);

  const destName = dest.info?.name ?? t('dlg.dstFallback');
  const save = () => {
    const built = buildSource(s, d, source);
    if (!built) return;
    destination.send({ type: 'save_source', source: built });
    onClose();
  };

  return (
    <Dialog
      kind="source"
      title={`${t(source ? 'dlg.edit' : 'dlg.add')} ${t('dlg.to', { name: destName })}`}
      onClose={onClose}
      onDismiss={onClose}
      foot={
        <>
          <span class="problem">{gate ? t(gate) : ''}</span>
          <button type="button" class="btn" onClick={onClose}>
            {t('dlg.cancel')}
          </button>
          <button type="button" class="btn primary" disabled={gate !== null} onClick={save}>
            {t(source ? 'dlg.save' : 'dlg.addButton')}
          </button>
        </>
      }
    >
      <div class="types">
        {TYPES.map(([type, word, desc]) => (
          <button
            type="button"
            key={type}
            class={s.type === type ? 'type on' : 'type'}
            onClick={() => update({ type })}
          >
            <b>{word}</b>
            <span>{t(desc)}</span>
          </button>
        ))}
      </div>
      {s.type && (
        <>
          <OriginSection s={s} d={d} update={update} dest={dest} onReload={listSources} />
          <OutputSection s={s} d={d} update={update} destination={destination} destName={destName} />
          <QualitySection s={s} d={d} update={update} />
        </>
      )}
    </Dialog>
  );
}
