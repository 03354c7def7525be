// The small OBS remote above a destination's sources: live and recording
// clocks, stream and record buttons (stopping the stream takes a second click
// within 3 s) and one button per scene.
import type { NodeConnection } from '../../conn/node-connection';
import type { ObsAction } from '../../conn/records';
import { t } from '../../text/texts';
import { useOwned } from '../common/hooks';
import { Confirmation } from '../common/timers';
import { clock } from './clock';

export const STOP_CONFIRM_MS = 3000;

export function ObsBar({ node }: { node: NodeConnection }) {
  const confirmStop = useOwned(() => new Confirmation<'stop'>(STOP_CONFIRM_MS));
  const obs = node.obs.value;
  if (!obs?.enabled) return null;
  const command = (action: ObsAction) => node.send({ type: 'obs_command', action });
  const live = obs.streaming
    ? obs.reconnecting
      ? t('obs.reconnecting')
      : t('obs.live', { time: clock(obs.stream_ms) })
    : t('obs.offline');
  return (
    <div class="obs-bar">
      <strong>OBS</strong>
      {obs.connected ? (
        <>
          <span class={obs.streaming ? 'obs-live on' : 'obs-live'}>{live}</span>
          {obs.recording && <span class="obs-rec">{t('obs.recording', { time: clock(obs.record_ms) })}</span>}
          {obs.streaming ? (
            <button
              type="button"
              class="btn small danger"
              onClick={() => {
                if (confirmStop.press('stop')) command({ kind: 'stop_stream' });
              }}
            >
              {confirmStop.pending.value ? t('obs.confirmStop') : t('obs.stopStream')}
            </button>
          ) : (
            <button type="button" class="btn small" onClick={() => command({ kind: 'start_stream' })}>
              {t('obs.startStream')}
            </button>
          )}
          <button
            type="button"
            class="btn small"
            onClick={() => command({ kind: obs.recording ? 'stop_record' : 'start_record' })}
          >
            {obs.recording ? t('obs.stopRecord') : t('obs.startRecord')}
          </button>
          {obs.scenes.length > 0 && (
            <span class="obs-scenes">
              {obs.scenes.map((name) => (
                <button
                  type="button"
                  key={name}
                  class={name === obs.scene ? 'btn small primary' : 'btn small'}
                  onClick={() => command({ kind: 'scene', name })}
                >
                  {name}
                </button>
              ))}
            </span>
          )}
        </>
      ) : (
        <span class="muted">{t('obs.notConnected')}</span>
      )}
      {obs.error && <p class="error">{obs.error}</p>}
    </div>
  );
}
