// The list of computers on the left: one entry per node with its state, a
// badge, a details line and the pairing and forget actions, then the form
// that adds a PC by its address.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { isAddressAdded, isPaired, nodeName } from '../../conn/nodes';
import { t } from '../../text/texts';
import { badge, details } from './details';

export interface PcListProps {
  local: NodeConnection;
  nodes: readonly NodeConnection[];
  selected: NodeConnection;
  onSelect: (key: string) => void;
}

export function PcList({ local, nodes, selected, onSelect }: PcListProps) {
  return (
    <section class="card pc-list">
      <h2>{t('pc.title')}</h2>
      <ul>
        {nodes.map((node) => (
          <PcEntry key={node.key} local={local} node={node} selected={node === selected} onSelect={onSelect} />
        ))}
      </ul>
      <AddByAddress local={local} />
      <p class="hint">{t('pc.hint')}</p>
      {nodes.length === 1 && <p class="hint">{t('pc.alone')}</p>}
    </section>
  );
}

interface EntryProps {
  local: NodeConnection;
  node: NodeConnection;
  selected: boolean;
  onSelect: (key: string) => void;
}

function PcEntry({ local, node, selected, onSelect }: EntryProps) {
  const info = node.info.value;
  const mark = badge(local, node);
  const line = details(local, node);
  const paired = isPaired(local, node);
  const refused = node.authFailed.value;
  const addressAdded = !node.local && isAddressAdded(local, node);
  const canPair = !node.local && info !== null && (!paired || refused);
  return (
    <li class={`pc ${node.status.value}${selected ? ' selected' : ''}`} data-key={node.key} data-trusted={String(node.trusted.value)}>
      <button type="button" class="pc-main" onClick={() => onSelect(node.key)}>
        <span class="dot" />
        <span class="pc-name">{nodeName(node)}</span>
        {mark && <span class={`badge ${mark.tone}`}>{mark.text}</span>}
        {line && <span class="pc-details">{line}</span>}
      </button>
      {(canPair || addressAdded) && (
        <div class="pc-actions">
          {canPair && (
            <button
              type="button"
              class="btn small"
              onClick={() => local.send({ type: 'pair_begin', peer_id: info.id })}
            >
              {refused ? t('pair.again') : t('pair.button')}
            </button>
          )}
          {addressAdded && (
            <button type="button" class="btn small" onClick={() => local.send({ type: 'remove_peer', id: node.key })}>
              {t('pc.forget')}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

function AddByAddress({ local }: { local: NodeConnection }) {
  const open = useSignal(false);
  const text = useSignal('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open.value) field.current?.focus();
  }, [open.value]);
  if (!open.value) {
    return (
      <button type="button" class="btn wide" onClick={() => (open.value = true)}>
        {t('pc.addByAddress')}
      </button>
    );
  }
  const address = text.value.trim();
  const add = () => {
    if (!address) return;
    local.send({ type: 'add_peer', address });
    text.value = '';
    open.value = false;
  };
  return (
    <div class="add-form">
      <input
        ref={field}
        placeholder={t('pc.addPh')}
        value={text.value}
        onInput={(e) => (text.value = e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') add();
        }}
      />
      <div class="row">
        <button type="button" class="btn" onClick={() => (open.value = false)}>
          {t('dlg.cancel')}
        </button>
        <button type="button" class="btn primary" disabled={!address} onClick={add}>
          {t('pc.add')}
        </button>
      </div>
      <p class="hint">{t('pc.addHint')}</p>
    </div>
  );
}
