// The dialog's first section: which computer sends, and what of it (a window, a game, or
// sound from an app or a device).
import type { ComponentChildren } from 'preact';
import { t } from '../../text/texts';
import { senderChange, type NodeFacts, type Origin } from './rules';
import type { SectionProps } from './section';

const ORIGINS: [Origin, 'dlg.fromApp' | 'dlg.fromOutput' | 'dlg.fromInput'][] = [
  ['app', 'dlg.fromApp'],
  ['output', 'dlg.fromOutput'],
  ['input', 'dlg.fromInput'],
];

export function OriginSection(props: SectionProps & { dest: NodeFacts; onReload: () => void }) {
  const { s, d, update, dest, onReload } = props;
  return (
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
              <Reload onClick={onReload} />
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
            <Reload onClick={onReload} />
          </span>
        </>
      )}
    </section>
  );
}

function Reload({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" class="btn small" title={t('dlg.reload')} aria-label={t('dlg.reload')} onClick={onClick}>
    ↻
    </button>
  );
}

export function Check(props: { label: string; on: boolean; onChange: (on: boolean) => void; children?: ComponentChildren }) {
  return (
    <label class="check">
    <input type="checkbox" checked={props.on} onChange={(e) => props.onChange(e.currentTarget.checked)} />
    {props.label}
    {props.children}
    </label>
  );
}
