// The saved sources of the selected destination: each with its state,
// controls, sync offset, health and statistics; the OBS bar above them and the
// destination's base audio delay below. Changes go to the destination's core
// as requests; the list shows what the core pushes back.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo, useRef } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { nameOfId } from '../../conn/nodes';
import type { SourceConfig, SourceStatus } from '../../conn/records';
import { t } from '../../text/texts';
import { CalibrationDialog } from '../calibration/CalibrationDialog';
import { BaseDelay } from '../common/BaseDelay';
import { Figures } from '../common/Figures';
import { useOwned } from '../common/hooks';
import { Switch } from '../common/Switch';
import { Confirmation } from '../common/timers';
import { FpsTestDialog } from '../fps-test/FpsTestDialog';
import { ObsBar } from '../obs-bar/ObsBar';
import { HealthLine } from '../source-health/HealthLine';
import { HealthHistory, type Assessment } from '../source-health/history';
import { SourceDialog } from '../source-dialog/SourceDialog';
import {
  STATE_TEXT,
  SyncNudges,
  canCalibrate,
  canMeasureFps,
  description,
  hasSound,
  hasVideo,
  outputsText,
  senderNode,
  shownState,
  signed,
  wellFormed,
} from './rules';
import './source-list.css';

export const REMOVE_CONFIRM_MS = 3000;

export interface SourceListProps {
  local: NodeConnection;
  destination: NodeConnection;
  nodes: readonly NodeConnection[];
}

type OpenDialog =
  | { kind: 'source'; source: SourceConfig | null }
  | { kind: 'calibration' | 'fps'; source: SourceConfig };

/** A new destination starts a new screen: its dialogs, confirmations and pending values end with the old one. */
export function SourceList(props: SourceListProps) {
  return <SourceCard key={props.destination.key} {...props} />;
}

function SourceCard({ local, destination, nodes }: SourceListProps) {
  const dialog = useSignal<OpenDialog | null>(null);
  const removal = useOwned(() => new Confirmation<string>(REMOVE_CONFIRM_MS));
  // A remote node whose addresses change comes back as a new connection with the same key.
  const current = useRef(destination);
  current.current = destination;
  const nudges = useOwned(() => new SyncNudges((source) => current.current.send({ type: 'save_source', source })));
  const history = useMemo(() => new HealthHistory(), []);
  const health = useSignal<ReadonlyMap<string, Assessment>>(new Map());

  const info = destination.info.value;
  const trusted = destination.trusted.value;
  const pushed = destination.configs.value;
  const configs = useMemo(() => pushed.filter(wellFormed), [pushed]);
  const statuses = destination.statuses.value;

  useEffect(() => {
    const results = new Map<string, Assessment>();
    for (const config of configs) {
      const status = statuses.find((s) => s.id === config.id);
      if (!status) {
        // A source switched off may lose its status; its next run still starts a new minute.
        if (!config.enabled) history.forget(config.id);
        continue;
      }
      history.record(config.id, config.enabled && status.state === 'running', status.stats);
      const result = history.assess(config.id, status.stats, hasVideo(config), hasSound(config));
      if (result) results.set(config.id, result);
    }
    health.value = results;
  }, [configs, statuses]);

  const name = info?.name ?? t('list.thisPc');
  const close = () => (dialog.value = null);
  const open = dialog.value;
  const openSender = open && open.kind !== 'source' ? senderNode(nodes, open.source) : undefined;

  return (
    <section class="card source-list">
      <div class="card-head">
        <h2>{t('list.title', { name })}</h2>
        <button
          type="button"
          class="btn primary"
          disabled={!(trusted && destination.status.value === 'tersambung')}
          onClick={() => (dialog.value = { kind: 'source', source: null })}
        >
          {t('list.add')}
        </button>
      </div>
      {info && !trusted ? (
        <div class="notice">
          <p>{t(destination.authFailed.value ? 'pair.mismatchBody' : 'pair.needFirst', { name: info.name })}</p>
          <button type="button" class="btn" onClick={() => local.send({ type: 'pair_begin', peer_id: info.id })}>
            {t(destination.authFailed.value ? 'pair.again' : 'pair.button')}
          </button>
        </div>
      ) : (
        configs.length === 0 && <p class="hint">{t('list.empty')}</p>
      )}
      {trusted && <ObsBar node={destination} />}
      <ul class="sources">
        {configs.map((config) => (
          <SourceEntry
            key={config.id}
            config={config}
            status={statuses.find((s) => s.id === config.id)}
            destination={destination}
            nodes={nodes}
            removal={removal}
            nudges={nudges}
            health={health.value.get(config.id)}
            onOpen={(next) => (dialog.value = next)}
          />
        ))}
      </ul>
      {info && configs.some((c) => hasVideo(c) && hasSound(c)) && <BaseDelay node={destination} />}
      {open?.kind === 'source' && (
        <SourceDialog destination={destination} nodes={nodes} source={open.source} onClose={close} />
      )}
      {open?.kind === 'calibration' && openSender && (
        <CalibrationDialog sender={openSender} destination={destination} source={open.source} onClose={close} />
      )}
      {open?.kind === 'fps' && openSender && (
        <FpsTestDialog sender={openSender} destination={destination} source={open.source} onClose={close} />
      )}
    </section>
  );
}

interface EntryProps {
  config: SourceConfig;
  status: SourceStatus | undefined;
  destination: NodeConnection;
  nodes: readonly NodeConnection[];
  removal: Confirmation<string>;
  nudges: SyncNudges;
  health: Assessment | undefined;
  onOpen: (dialog: OpenDialog) => void;
}

function SourceEntry({ config, status, destination, nodes, removal, nudges, health, onOpen }: EntryProps) {
  const state = shownState(config, status);
  const sender = senderNode(nodes, config);
  const senderName = nameOfId(nodes, config.from);
  const destName = destination.info.value?.name ?? t('list.thisPc');
  const video = hasVideo(config);
  const sound = hasSound(config);
  const audioOut = config.audio_out;
  const listening = status?.listening === true;
  const running = config.enabled && state === 'running';
  const save = (source: SourceConfig) => destination.send({ type: 'save_source', source });
  const autoMs = config.enabled ? status?.stats.sync_auto_ms : null;

  return (
    <li class={config.enabled ? 'source' : 'source off'} data-id={config.id}>
      <div class="source-head">
        <span class="kind">{config.kind.type.toUpperCase()}</span>
        <span class="name">{config.name}</span>
        <span class={`state ${state}`}>{t(STATE_TEXT[state])}</span>
        <span class="spacer" />
        <Switch
          on={config.enabled}
          title={t(config.enabled ? 'list.turnOff' : 'list.turnOn')}
          onChange={(enabled) => save({ ...config, enabled })}
        />
        {canMeasureFps(config, sender) && (
          <button
            type="button"
            class="btn small"
            title={t('fps.buttonHint', { pc: senderName })}
            onClick={() => onOpen({ kind: 'fps', source: config })}
          >
            {t('fps.button')}
          </button>
        )}
        {video && config.enabled && (
          <button
            type="button"
            class="btn small"
            title={t('list.showHint', { name: config.name, pc: destName })}
            onClick={() => destination.send({ type: 'show_source_window', id: config.id })}
          >
            {t('list.show')}
          </button>
        )}
        {audioOut && audioOut.kind !== 'default' && (
          <button
            type="button"
            class={listening ? 'btn small pressed' : 'btn small'}
            aria-pressed={listening}
            title={t('list.listenHint', { name: destName })}
            onClick={() => destination.send({ type: 'listen_source', id: config.id, on: !listening })}
          >
            {t(listening ? 'list.listening' : 'list.listen')}
          </button>
        )}
        <button type="button" class="btn small" onClick={() => onOpen({ kind: 'source', source: config })}>
          {t('list.edit')}
        </button>
        <button
          type="button"
          class="btn small danger"
          onClick={() => {
            if (removal.press(config.id)) destination.send({ type: 'remove_source', id: config.id });
          }}
        >
          {t(removal.pending.value === config.id ? 'list.confirmRemove' : 'list.remove')}
        </button>
      </div>
      <p class="line">
        {description(config, status)} <span class="muted">{t('list.from', { name: senderName })}</span>
      </p>
      <p class="line muted">{t('list.to', { list: outputsText(config) })}</p>
      {video && sound && (
        <div class="sync-row">
          <span class="muted" title={t('sync.sourceHint')}>
            {t('sync.source')}
          </span>
          <button type="button" class="btn small" title={t('sync.earlier')} onClick={() => nudges.nudge(config, -10)}>
            −10
          </button>
          <span class="sync-value">{`${signed(nudges.shown(config))} ms`}</span>
          <button type="button" class="btn small" title={t('sync.later')} onClick={() => nudges.nudge(config, 10)}>
            +10
          </button>
          {typeof autoMs === 'number' && (
            <span class="muted sync-auto">{t('sync.auto', { ms: signed(Math.round(autoMs)) })}</span>
          )}
          {canCalibrate(config, status, sender) && (
            <button
              type="button"
              class="btn small"
              title={t('cal.buttonHint')}
              onClick={() => onOpen({ kind: 'calibration', source: config })}
            >
              {t('cal.button')}
            </button>
          )}
        </div>
      )}
      {config.enabled && status?.error && <p class="error">{status.error}</p>}
      {running && health && status && <HealthLine result={health} stats={status.stats} sender={senderName} />}
      {running && status && <Stats status={status} video={video} sound={sound} />}
    </li>
  );
}

function Stats({ status, video, sound }: { status: SourceStatus; video: boolean; sound: boolean }) {
  const s = status.stats;
  const items: [string, string][] = [];
  if (video) {
    items.push([s.video_fps.toFixed(0), t('stat.fps')], [s.video_mbps.toFixed(1), t('stat.mbps')]);
    items.push([String(s.frames_lost), t('stat.framesLost')]);
  }
  if (sound) items.push([s.audio_buffer_ms.toFixed(0), t('stat.msBuffer')], [String(s.audio_underruns), t('stat.audioDrops')]);
  items.push([String(s.packets_reordered), t('stat.reordered')]);
  return <Figures items={items} />;
}
