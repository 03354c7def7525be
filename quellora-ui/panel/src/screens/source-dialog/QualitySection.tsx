// The dialog's last section: the source's name, and the picture's bitrate and frame rate.
import { t } from '../../text/texts';
import type { SectionProps } from './section';

export function QualitySection({ s, d, update }: SectionProps) {
  return (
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
}
