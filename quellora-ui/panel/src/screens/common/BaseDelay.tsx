// A node's base audio delay: a slider that tells the node 150 ms after its
// last movement, then shows what the node reports back in its `info`.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { t } from '../../text/texts';
import { useOwned } from './hooks';
import { KeyedDebounce } from './timers';

export const BASE_DELAY_SAVE_MS = 150;

export interface BaseDelayProps {
  node: NodeConnection;
  /** Timers shared by several sliders of one node, so that the node hears once; the slider's own otherwise. */
  timers?: KeyedDebounce<string>;
}

export function BaseDelay({ node, timers }: BaseDelayProps) {
  const moved = useSignal<number | null>(null);
  const own = useOwned(() => new KeyedDebounce<string>(BASE_DELAY_SAVE_MS));
  const debounce = timers ?? own;
  const info = node.info.value;
  useEffect(() => {
    moved.value = null;
  }, [info]);
  if (!info) return null;
  const value = moved.value ?? info.audio_buffer_ms;
  return (
    <div class="base-delay">
      <label class="slider">
        <span>{t('sync.label')}</span>
        <input
          type="range"
          min={20}
          max={400}
          step={10}
          value={value}
          onInput={(e) => {
            const ms = Number(e.currentTarget.value);
            moved.value = ms;
            debounce.schedule(node.key, () => node.send({ type: 'set_audio_buffer', ms }));
          }}
        />
        <span class="value">{`${value} ms`}</span>
      </label>
      <p class="hint">{t('sync.hint')}</p>
    </div>
  );
}
