// Adds a saved source to a destination, or edits one: which computer sends
// what, and where the destination shows and plays it. The rules live in
// rules.ts; this is their form.
import { useSignal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import '../common/common.css';
import {
  autoChoices,
  buildSource,
  derive,
  facts,
  problem,
  senderChange,
  startState,
  type DialogState,
  type Origin,
  type SourceType,
} from './rules';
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

const ORIGINS: [Origin, 'dlg.fromApp' | 'dlg.fromOutput' | 'dlg.fromInput'][] = [
  ['app', 'dlg.fromApp'],
  ['output', 'dlg.fromOutput'],
  ['input', 'dlg.fromInput'],
];

export function SourceDialog({ destination, nodes, source, onClose }: SourceDialogProps) {
  const state = useSignal<DialogState>(startState(source));
  const installingMonitor = useSignal(false);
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
  // The install ends with the monitor there or with an error, each error counted as it comes.
  const destErrors = destination.errors.value;
  const installedFrom = useSignal(0);
  useEffect(() => {
    if (installingMonitor.value && (!d.monitorMissing || destErrors !== installedFrom.value)) installingMonitor.value = false;
  }, [d.monitorMissing, destErrors]);

  const destName = dest.info?.name ?? t('dlg.dstFallback');
  const save = () => {
    const built = buildSource(s, d, source);
    if (!built) return;
    destination.send({ type: 'save_source', source: built });
    onClose();
  };

  const reload = (
    <button type="button" class="btn small" title={t('dlg.reload')} aria-label={t('dlg.reload')} onClick={listSources}>
      ↻
    </button>
  );

  const origin = s.type && (
    <section>
      <h3>{t('dlg.origin')}</h3>
      {d.possibleSenders.length > 0 && (
        <label class="field">
          <span>{t('dlg.fromPc')}</span>
          <select
            value={d.sender?.info?.id ?? ''}
            onChange={(e) => {
              const change = senderChange(s, e.currentTarget.value);
              if (change) update(change);
            }}
          >
            {d.possibleSenders.map((n) => (
              <option key={n.key} value={n.info?.id ?? ''}>
                {`${n.info?.name ?? ''}${n.key === dest.key ? t('dlg.selfTest') : ''}`}
              </option>
            ))}
          </select>
        </label>
      )}
      {d.possibleSenders.length > 0 && d.sender?.key === dest.key && <p class="hint">{t('dlg.selfHint')}</p>}
      {s.type === 'app' && d.withoutVideo.length > 0 && (
        <p class="hint">{t('dlg.noVideo', { names: d.withoutVideo.join(', ') })}</p>
      )}
      {s.type === 'game' && (
        <>
          <p class="hint">{t('dlg.gameHint')}</p>
          <Check label={t('dlg.includeGameAudio')} on={s.includeAudio} onChange={(v) => update({ includeAudio: v })} />
        </>
      )}
      {s.type === 'app' && (
        <>
          <label class="field">
            <span>{t('dlg.window')}</span>
            <span class="with-reload">
              <select
                value={d.chosenWindow ? String(d.windows.indexOf(d.chosenWindow)) : ''}
                onChange={(e) => {
                  const w = d.windows[Number(e.currentTarget.value)];
                  if (w) update({ window: { process: w.process, title: w.title } });
                }}
              >
                <option value="" disabled>
                  {t('dlg.pickWindow')}
                </option>
                {d.windows.map((w, i) => (
                  <option key={i} value={String(i)}>
                    {`${w.title} · ${w.process}${w.open ? '' : t('dlg.closedWindow')}`}
                  </option>
                ))}
              </select>
              {reload}
            </span>
          </label>
          <Check label={t('dlg.includeAudio')} on={s.includeAudio} onChange={(v) => update({ includeAudio: v })}>
            {s.window && s.includeAudio && (
              <span class="muted">
                {' '}
                {t(d.soundDetected ? 'dlg.audioDetected' : 'dlg.audioNotYet', { p: s.window.process })}
              </span>
            )}
          </Check>
        </>
      )}
      {s.type === 'audio' && (
        <>
          <div class="choices">
            {ORIGINS.map(([o, key]) => (
              <button
                type="button"
                key={o}
                class={s.origin === o ? 'btn small on' : 'btn small'}
                onClick={() => s.origin !== o && update({ origin: o, originValue: '' })}
              >
                {t(key)}
              </button>
            ))}
          </div>
          <span class="with-reload">
            <select value={s.originValue} onChange={(e) => update({ originValue: e.currentTarget.value })}>
              <option value="" disabled>
                {t(s.origin === 'app' ? 'dlg.pickApp' : s.origin === 'output' ? 'dlg.pickOutput' : 'dlg.pickInput')}
              </option>
              {s.origin === 'app'
                ? d.soundApps.map((a) => (
                    <option key={a.process} value={a.process}>
                      {`${a.process}${a.active ? t('dlg.playing') : ''}`}
                    </option>
                  ))
                : (s.origin === 'output' ? d.outputDevices : d.inputDevices).map((dev) => (
                    <option key={dev.name} value={dev.name}>
                      {`${dev.name}${dev.isDefault ? t('dlg.default') : ''}`}
                    </option>
                  ))}
            </select>
            {reload}
          </span>
        </>
      )}
    </section>
  );

  const outputs = s.type && (
    <section>
      <h3>{t('dlg.outputOn', { name: destName })}</h3>
      {d.hasVideo && (
        <div class="group">
          <span>{t('dlg.video')}</span>
          <div class="choices">
            {d.videoKinds.map((k) => (
              <button
                type="button"
                key={k.kind}
                class={s.videoOut === k.kind ? 'btn small on' : 'btn small'}
                disabled={!k.available}
                onClick={() => update({ videoOut: k.kind })}
              >
                {k.kind === 'window' ? t('dlg.videoWindow') : k.kind === 'virtual_monitor' ? t('dlg.videoMonitor') : k.label}
              </button>
            ))}
          </div>
          {s.videoOut === 'virtual_monitor' ? (
            <>
              <div class="choices">
                <button type="button" class={s.portrait ? 'btn small' : 'btn small on'} onClick={() => update({ portrait: false })}>
                  {t('dlg.landscape')}
                </button>
                <button type="button" class={s.portrait ? 'btn small on' : 'btn small'} onClick={() => update({ portrait: true })}>
                  {t('dlg.portrait')}
                </button>
              </div>
              <p class="hint">{t('dlg.monitorHint', { name: destName })}</p>
            </>
          ) : (
            <>
              <p class="hint">{t('dlg.captureHint', { name: d.effectiveName || t('dlg.sourceNamePh') })}</p>
              {d.monitorMissing && (
                <div class="notice">
                  <p>{t(installingMonitor.value ? 'dlg.monitorInstalling' : 'dlg.monitorMissing', { name: destName })}</p>
                  <button
                    type="button"
                    class="btn small"
                    disabled={installingMonitor.value}
                    onClick={() => {
                      installingMonitor.value = true;
                      installedFrom.value = destination.errors.value;
                      destination.send({ type: 'install_monitor_driver' });
                    }}
                  >
                    {t('dlg.installDriver')}
                  </button>
                </div>
              )}
            </>
          )}
        </div>
      )}
      {d.needsSound && (
        <div class="group">
          <span>{t('dlg.audio')}</span>
          <label class="radio">
            <input
              type="radio"
              name="sound-mode"
              checked={s.mode === 'existing'}
              disabled={d.virtualDevices.length === 0}
              onChange={() => update({ mode: 'existing' })}
            />
            {t('dlg.existingVirtual')}
          </label>
          {s.mode === 'existing' &&
            (d.virtualDevices.length > 0 ? (
              <select
                value={s.existingDevice === null ? '' : String(d.virtualDevices.findIndex((dev) => dev.name === s.existingDevice))}
                onChange={(e) => {
                  const dev = d.virtualDevices[Number(e.currentTarget.value)];
                  if (dev) update({ existingDevice: dev.name });
                }}
              >
                {d.virtualDevices.map((dev, i) => (
                  <option key={i} value={String(i)}>
                    {dev.name === '' ? '""' : dev.name}
                  </option>
                ))}
              </select>
            ) : (
              <p class="hint">{t('dlg.noVirtual')}</p>
            ))}
          <label class="radio">
            <input
              type="radio"
              name="sound-mode"
              checked={s.mode === 'new'}
              disabled={!d.canCreate}
              onChange={() => update({ mode: 'new' })}
            />
            {t('dlg.newVirtual')}
          </label>
          {s.mode === 'new' && (
            <>
              <input
                class="new-device"
                maxLength={48}
                placeholder={d.defaultDevice}
                value={s.newDevice}
                onInput={(e) => update({ newDevice: e.currentTarget.value })}
              />
              {d.driverInstalled ? (
                <p class="hint">{t('dlg.pickInObs', { d: d.newDeviceToUse })}</p>
              ) : (
                <div class="notice">
                  <p>{t('dlg.driverNeeded')}</p>
                  <button type="button" class="btn small" onClick={() => destination.send({ type: 'install_audio_driver' })}>
                    {t('dlg.installDriver')}
                  </button>
                </div>
              )}
            </>
          )}
          {s.mode === 'existing' && !d.canCreate && <p class="hint">{t('dlg.macOnlyCreate')}</p>}
        </div>
      )}
    </section>
  );

  const quality = s.type && (
    <section>
      <h3>{t('dlg.nameQuality')}</h3>
      <label class="field">
        <span>{t('dlg.sourceName')}</span>
        <input
          class="source-name"
          maxLength={48}
          placeholder={d.autoName || t('dlg.sourceName')}
          value={s.name}
          onInput={(e) => update({ name: e.currentTarget.value })}
        />
      </label>
      {d.hasVideo && (
        <>
          <label class="slider">
            <span>{t('dlg.bitrate')}</span>
            <input
              type="range"
              min={10}
              max={150}
              step={5}
              value={s.bitrate}
              onInput={(e) => update({ bitrate: Number(e.currentTarget.value) })}
            />
            <span class="value">{`${s.bitrate} Mbit/s`}</span>
          </label>
          <div class="group">
            <span>{t('dlg.fps')}</span>
            <div class="choices">
              {[30, 60, 120].map((fps) => (
                <button type="button" key={fps} class={s.fps === fps ? 'btn small on' : 'btn small'} onClick={() => update({ fps })}>
                  {String(fps)}
                </button>
              ))}
            </div>
          </div>
        </>
      )}
    </section>
  );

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
      {origin}
      {outputs}
      {quality}
    </Dialog>
  );
}

function Check(props: { label: string; on: boolean; onChange: (on: boolean) => void; children?: ComponentChildren }) {
  return (
    <label class="check">
      <input type="checkbox" checked={props.on} onChange={(e) => props.onChange(e.currentTarget.checked)} />
      {props.label}
      {props.children}
    </label>
  );
}
