// Every source of every trusted node in one table per node; picture, sound
// and on/off change in place and are saved at once.
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { nameOfId, nodeName } from '../../conn/nodes';
import type { SourceConfig, SourceStatus } from '../../conn/records';
import { t, type TextKey } from '../../text/texts';
import '../common/common.css';
import { Switch } from '../common/Switch';
import { STATE_TEXT, hasSound, hasVideo, shownState, signed, wellFormed } from '../source-list/rules';
import {
  currentPicture,
  currentSound,
  pictureChoices,
  soundChoices,
  sourceLabel,
  withPicture,
  withSound,
  type Picture,
} from './rules';
import './patchbay.css';

export interface PatchbayProps {
  nodes: readonly NodeConnection[];
  onOpen: (key: string) => void;
}

const PICTURE_TEXT: Record<Picture, TextKey> = {
  window: 'pb.window',
  monitor: 'out.monitor',
  'monitor-portrait': 'out.monitorPortrait',
};

export function Patchbay({ nodes, onOpen }: PatchbayProps) {
  const groups = nodes.filter((n) => n.trusted.value && n.info.value !== null);
  return (
    <section class="card patchbay">
      <h2>{t('pb.title')}</h2>
      <p class="hint">{t('pb.hint')}</p>
      {groups.map((node) => (
        <Group key={node.key} node={node} nodes={nodes} onOpen={onOpen} />
      ))}
    </section>
  );
}

function Group({ node, nodes, onOpen }: { node: NodeConnection; nodes: readonly NodeConnection[]; onOpen: (key: string) => void }) {
  const waiting = node.outputs.value === null;
  const connected = node.status.value === 'tersambung';
  useEffect(() => {
    if (waiting && connected) node.send({ type: 'list_outputs' });
  }, [waiting, connected]);
  const configs = node.configs.value.filter(wellFormed);
  const statuses = node.statuses.value;
  return (
    <div class="pb-group" data-key={node.key}>
      <div class="card-head">
        <h3>{t('pb.to', { name: nodeName(node) })}</h3>
        <button type="button" class="btn small" onClick={() => onOpen(node.key)}>
          {t('pb.open')}
        </button>
      </div>
      {configs.length === 0 ? (
        <p class="hint">{t('pb.empty')}</p>
      ) : (
        <table class="pb-table">
          <thead>
            <tr>
              <th>{t('pb.source')}</th>
              <th>{t('pb.from')}</th>
              <th>{t('pb.picture')}</th>
              <th>{t('pb.sound')}</th>
              <th>Sync</th>
              <th>{t('pb.state')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {configs.map((config) => (
              <Row
                key={config.id}
                node={node}
                nodes={nodes}
                config={config}
                status={statuses.find((s) => s.id === config.id)}
              />
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

interface RowProps {
  node: NodeConnection;
  nodes: readonly NodeConnection[];
  config: SourceConfig;
  status: SourceStatus | undefined;
}

function Row({ node, nodes, config, status }: RowProps) {
  const outputs = node.outputs.value;
  const state = shownState(config, status);
  const save = (source: SourceConfig | null) => source && node.send({ type: 'save_source', source });
  const none = <span class="muted">·</span>;
  return (
    <tr class={config.enabled ? 'pb-row' : 'pb-row off'} data-id={config.id}>
      <td>
        <span class="kind">{config.kind.type.toUpperCase()}</span> <b>{config.name}</b>
      </td>
      <td class="muted">{`${nameOfId(nodes, config.from)} · ${sourceLabel(config)}`}</td>
      <td>
        {hasVideo(config) ? (
          <select
            class="pb-picture"
            value={currentPicture(config)}
            onChange={(e) => save(withPicture(config, e.currentTarget.value as Picture))}
          >
            {pictureChoices(config, outputs).map((p) => (
              <option key={p} value={p}>
                {t(PICTURE_TEXT[p])}
              </option>
            ))}
          </select>
        ) : (
          none
        )}
      </td>
      <td>
        {hasSound(config) ? (
          <select class="pb-sound" value={currentSound(config, outputs)} onChange={(e) => save(withSound(config, e.currentTarget.value))}>
            {soundChoices(config, outputs).map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        ) : (
          none
        )}
      </td>
      <td>{hasVideo(config) && hasSound(config) ? `${signed(config.sync_offset_ms)} ms` : none}</td>
      <td>
        <span class={`state ${state}`}>{t(STATE_TEXT[state])}</span>
        {config.enabled && status?.error && (
          <span class="danger-mark" title={status.error}>
            !
          </span>
        )}
      </td>
      <td>
        <Switch
          on={config.enabled}
          title={t(config.enabled ? 'list.turnOff' : 'list.turnOn')}
          onChange={(enabled) => save({ ...config, enabled })}
        />
      </td>
    </tr>
  );
}
