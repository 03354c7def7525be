// The frame-rate test dialog: the setup, the running procedure with its
// clock, and the sender's analysis.
import { useSignal } from '@preact/signals';
import { useEffect, useMemo } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import type { FpsResult, SourceConfig } from '../../conn/records';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import '../common/common.css';
import {
  FpsProcedure,
  change,
  clock,
  guessedProcess,
  knownProcess,
  labelText,
  largestSpread,
  recordingSeconds,
  unreliable,
  type Text,
} from './procedure';

export interface FpsTestDialogProps {
  sender: NodeConnection;
  destination: NodeConnection;
  source: SourceConfig;
  onClose: () => void;
}

const show = (text: string | Text | null) => (text === null ? '' : typeof text === 'string' ? text : t(text.key, text.values));

export function FpsTestDialog({ sender, destination, source, onClose }: FpsTestDialogProps) {
  const minutes = useSignal(2);
  const typed = useSignal(guessedProcess(source, destination.configs.value));
  const procedure = useMemo(
    () =>
      new FpsProcedure({
        fps: () => sender.fps.value,
        forgetFps: () => (sender.fps.value = null),
        toSender: (request) => sender.send(request),
        config: () => destination.configs.value.find((c) => c.id === source.id),
        status: () => destination.statuses.value.find((s) => s.id === source.id),
        toDestination: (request) => destination.send(request),
        senderName: () => sender.info.value?.name ?? '',
        sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      }),
    [],
  );
  // Closing the dialog ends a run the way its stop button does.
  useEffect(() => () => procedure.stop(), []);

  const senderName = sender.info.value?.name ?? '';
  const status = destination.statuses.value.find((s) => s.id === source.id);
  const known = knownProcess(source, status);
  const process = known ?? typed.value.trim();
  const phase = procedure.phase.value;
  const total = recordingSeconds(minutes.value);
  const record = sender.fps.value;
  const result = phase === 'done' && record?.phase === 'done' ? record.result : null;
  const error = procedure.error.value;

  let body;
  let foot;
  if (phase === 'setup') {
    body = (
      <>
        <p>{t('fps.intro', { pc: senderName })}</p>
        <h3>{t('fps.before')}</h3>
        <ul>
          <li>{t('fps.check1')}</li>
          <li>{t('fps.check2')}</li>
          <li>{t('fps.check3')}</li>
          <li>{t('fps.check4', { pc: senderName })}</li>
        </ul>
        {known === null && (
          <label class="field">
            <span>{t('fps.game')}</span>
            <input
              class="fps-process"
              placeholder="Game.exe"
              value={typed.value}
              onInput={(e) => (typed.value = e.currentTarget.value)}
            />
            <span class="hint">{t('fps.gameHint', { pc: senderName })}</span>
          </label>
        )}
        <h3>{t('fps.length')}</h3>
        <div class="choices">
          {[1, 2, 3].map((m) => (
            <button
              type="button"
              key={m}
              class={minutes.value === m ? 'btn small on' : 'btn small'}
              onClick={() => (minutes.value = m)}
            >
              {t('fps.minutes', { m })}
            </button>
          ))}
        </div>
        <p class="hint">{t('fps.total', { n: 3, total: clock(total) })}</p>
        {error !== null && <p class="error">{show(error)}</p>}
      </>
    );
    foot = (
      <>
        <button type="button" class="btn" onClick={onClose}>
          {t('dlg.cancel')}
        </button>
        <button
          type="button"
          class="btn primary"
          disabled={!sender.trusted.value || process === ''}
          onClick={() => void procedure.run(process, minutes.value)}
        >
          {t('fps.start')}
        </button>
      </>
    );
  } else if (phase === 'running' || phase === 'analyzing') {
    const left = procedure.secondsLeft.value;
    body = (
      <>
        <p class="fps-status">{show(procedure.status.value)}</p>
        {phase === 'running' && left > 0 && <p class="clock">{clock(left)}</p>}
        <div class="progress">
          <span style={{ width: `${Math.min(100, (procedure.secondsPassed.value / total) * 100)}%` }} />
        </div>
        <p class="hint">{t('fps.keepOpen')}</p>
      </>
    );
    foot =
      phase === 'running' ? (
        <button type="button" class="btn danger" onClick={() => procedure.stop()}>
          {t('fps.stop')}
        </button>
      ) : undefined;
  } else {
    body = (
      <>
        {result && <ResultView result={result} senderName={senderName} />}
        {error !== null && <p class="error">{show(error)}</p>}
      </>
    );
    foot = (
      <>
        <button type="button" class="btn" onClick={() => (procedure.phase.value = 'setup')}>
          {t('fps.again')}
        </button>
        <button type="button" class="btn" onClick={onClose}>
          {t('app.close')}
        </button>
      </>
    );
  }

  const running = phase === 'running';
  return (
    <Dialog
      kind="fps"
      title={`${t('fps.title')} ${process} · ${senderName}`}
      onClose={onClose}
      closeDisabled={running}
      onDismiss={running ? undefined : onClose}
      escapeOnly
      foot={foot}
    >
      {body}
    </Dialog>
  );
}

export function ResultView({ result, senderName }: { result: FpsResult; senderName: string }) {
  const shaky = unreliable(result);
  const drop = result.drop_percent;
  const low = result.drop_low_percent;
  const rows = (['mati', 'nyala'] as const).flatMap((label) => result.labels.filter((l) => l.label === label));
  return (
    <>
      {shaky ? (
        <div class="result warn">
          <strong>{t('fps.unreliable')}</strong>
          <p>{t('fps.unreliableText', { s: largestSpread(result).toFixed(0), pc: senderName })}</p>
        </div>
      ) : (
        result.passed !== null &&
        drop !== null && (
          <div class={result.passed ? 'result good' : 'result bad'}>
            <strong>{t(result.passed ? 'fps.pass' : 'fps.fail')}</strong>
            <p>{t(change(drop).rise ? 'fps.rise' : 'fps.drop', { d: change(drop).d, limit: result.limit_percent })}</p>
          </div>
        )
      )}
      <table class="fps-table">
        <thead>
          <tr>
            <th />
            <th>{t('fps.avg')}</th>
            <th>{t('fps.low')}</th>
            <th>{t('fps.spread')}</th>
          </tr>
        </thead>
        <tbody>
          {rows.map((l) => (
            <tr key={l.label}>
              <td>{`${labelText(l.label)} ×${l.runs}`}</td>
              <td>{l.avg_fps.toFixed(1)}</td>
              <td>{l.low_fps.toFixed(1)}</td>
              <td>{`${l.spread_percent.toFixed(1)}%`}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {low !== null && <p>{t(change(low).rise ? 'fps.lowRise' : 'fps.lowDrop', { d: change(low).d })}</p>}
      {result.mode_change && <p class="notice">{t('fps.modeChange', { a: result.mode_change[0], b: result.mode_change[1] })}</p>}
      {result.noisy && !shaky && <p class="notice">{t('fps.noisy')}</p>}
    </>
  );
}
