// A node's base audio delay: a slider that tells the node 150 ms after its
// last movement, then shows what the node reports back in its `info`.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { t } from '../../text/texts';
import { useOwned } from './hooks';
import { KeyedDebounce } from './timers';

export const BASE_DELAY_SAVE_MS = 150;

export function BaseDelay({ node }: { node: NodeConnection }) {
  const moved = useSignal<number | null>(null);
  const debounce = useOwned(() => new KeyedDebounce<null>(BASE_DELAY_SAVE_MS));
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
            debounce.schedule(null, () => node.send({ type: 'set_audio_buffer', ms }));
          }}
        />
        <span class="value">{`${value} ms`}</span>
      </label>
      <p class="hint">{t('sync.hint')}</p>
    </div>
  );
}
