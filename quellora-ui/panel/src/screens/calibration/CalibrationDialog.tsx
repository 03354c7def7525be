// Measures on the sending computer how long the captured application holds
// its picture back behind its sound, and offers the matching sync offset.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import type { SourceConfig } from '../../conn/records';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import '../common/common.css';
import { signed } from '../source-list/rules';
import { MANUAL_PAGE, RUN_SECONDS, appName, measuredOffset, processOf, runRecord, suggestion } from './suggestion';

export interface CalibrationDialogProps {
  sender: NodeConnection;
  destination: NodeConnection;
  source: SourceConfig;
  onClose: () => void;
}

type Phase = 'setup' | 'running' | 'done';

/** How long a run may wait for its record: the run itself and the analysis after it. */
export const RUN_LIMIT_MS = (RUN_SECONDS + 30) * 1000;

export function CalibrationDialog({ sender, destination, source, onClose }: CalibrationDialogProps) {
  const phase = useSignal<Phase>('setup');
  const secondsLeft = useSignal(RUN_SECONDS);
  const error = useSignal<string | null>(null);
  const opened = useSignal(false);

  const senderName = sender.info.value?.name ?? '';
  const process = processOf(source);
  const app = appName(source);
  const record = runRecord(sender.calibration.value, source);
  const measured = measuredOffset(record);
  const saved = destination.configs.value.find((c) => c.id === source.id);
  const now = saved?.sync_offset_ms ?? source.sync_offset_ms;
  const suggested = suggestion(measured, destination.info.value?.audio_buffer_ms ?? null);

  useEffect(() => {
    if (phase.value !== 'running' || !record) return;
    if (record.phase === 'done') {
      phase.value = 'done';
      error.value = null;
    } else if (record.phase === 'failed') {
      phase.value = 'done';
      error.value = record.error ?? t('cal.failed');
    }
  }, [record, phase.value]);

  // The sender's refusal belongs to this dialog rather than to a toast. Each error counts as
  // it comes, though its text be the one a toast still shows.
  const senderErrors = sender.errors.value;
  useEffect(() => {
    const senderError = sender.error.value;
    if (senderError === null) return;
    if (phase.value === 'running') {
      error.value = senderError;
      sender.error.value = null;
      phase.value = 'setup';
    } else if (phase.value === 'setup' && opened.value) {
      error.value = senderError;
      sender.error.value = null;
      opened.value = false;
    }
  }, [senderErrors]);

  // A run whose record never comes (the sender restarted, the answer was lost) fails in the
  // end, so the dialog can be closed.
  useEffect(() => {
    if (phase.value !== 'running') return;
    const timer = setTimeout(() => {
      if (phase.value !== 'running') return;
      phase.value = 'done';
      error.value = t('cal.failed');
    }, RUN_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [phase.value]);

  useEffect(() => {
    if (phase.value !== 'running') return;
    const timer = setInterval(() => {
      if (secondsLeft.value > 0) secondsLeft.value -= 1;
    }, 1000);
    return () => clearInterval(timer);
  }, [phase.value]);

  const openClip = () => {
    error.value = null;
    opened.value = true;
    sender.send({ type: 'calibrate_open', process });
  };
  const start = () => {
    error.value = null;
    sender.calibration.value = null;
    secondsLeft.value = RUN_SECONDS;
    phase.value = 'running';
    sender.send({ type: 'calibrate_start', tag: source.id, seconds: RUN_SECONDS });
  };
  const apply = () => {
    if (saved && suggested !== null) {
      destination.send({ type: 'save_source', source: { ...saved, sync_offset_ms: suggested } });
    }
    onClose();
  };
  const again = (
    <button type="button" class="btn" onClick={() => (phase.value = 'setup')}>
      {t('fps.again')}
    </button>
  );

  let body;
  let foot;
  if (phase.value === 'setup') {
    body = (
      <>
        <p>{t('cal.intro', { app })}</p>
        <h3>{t('cal.before', { pc: senderName })}</h3>
        <ol class="steps">
          <li>
            <button type="button" class="btn small" disabled={process === ''} onClick={openClip}>
              {t('cal.open', { app })}
            </button>
            {opened.value && <span class="hint"> {t('cal.opened', { app, pc: senderName })}</span>}
            <p class="hint">
              {t('cal.manual', { app })} <code>{MANUAL_PAGE}</code>
            </p>
          </li>
          <li>{t('cal.step2')}</li>
          <li>{t('cal.step3')}</li>
        </ol>
        <p class="hint">{t('cal.games')}</p>
        {error.value && <p class="error">{error.value}</p>}
      </>
    );
    foot = (
      <>
        <button type="button" class="btn" onClick={onClose}>
          {t('dlg.cancel')}
        </button>
        <button type="button" class="btn primary" disabled={!sender.trusted.value} onClick={start}>
          {t('cal.start')}
        </button>
      </>
    );
  } else if (phase.value === 'running') {
    const left = secondsLeft.value;
    body = (
      <>
        <p>{t('cal.measuring', { pc: senderName })}</p>
        <p class="clock">{left > 0 ? `0:${String(left).padStart(2, '0')}` : '…'}</p>
        <div class="progress">
          <span style={{ width: `${((RUN_SECONDS - left) / RUN_SECONDS) * 100}%` }} />
        </div>
      </>
    );
  } else if (measured !== null && suggested !== null) {
    body = (
      <>
        <div class="result good">
          <p>{t('cal.result', { app, ms: Math.round(measured) })}</p>
          <p>{t('cal.suggest', { s: signed(suggested), now: signed(now) })}</p>
        </div>
        <p class="hint">{t('cal.detail', { n: record?.pairs ?? 0, spread: Math.round(record?.spread_ms ?? 0) })}</p>
      </>
    );
    foot = (
      <>
        {again}
        <button type="button" class="btn primary" onClick={apply}>
          {t('cal.apply', { s: signed(suggested) })}
        </button>
      </>
    );
  } else {
    body = <p class="error">{error.value ?? t('cal.failed')}</p>;
    foot = (
      <>
        {again}
        <button type="button" class="btn" onClick={onClose}>
          {t('app.close')}
        </button>
      </>
    );
  }

  return (
    <Dialog
      kind="calibration"
      title={`${t('cal.title')} ${source.name} · ${senderName}`}
      onClose={onClose}
      closeDisabled={phase.value === 'running'}
      foot={foot}
    >
      {body}
    </Dialog>
  );
}
