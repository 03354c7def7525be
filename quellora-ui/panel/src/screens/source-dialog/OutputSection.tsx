// The dialog's second section: where the destination shows the picture and plays the sound,
// with the drivers that takes.
import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { t } from '../../text/texts';
import type { SectionProps } from './section';

export function OutputSection(props: SectionProps & { destination: NodeConnection; destName: string }) {
  const { s, d, update, destination, destName } = props;
  const installingMonitor = useSignal(false);
  // The install ends with the monitor there or with an error, each error counted as it comes.
  const destErrors = destination.errors.value;
  const installedFrom = useSignal(0);
  useEffect(() => {
    if (installingMonitor.value && (!d.monitorMissing || destErrors !== installedFrom.value)) installingMonitor.value = false;
  }, [d.monitorMissing, destErrors]);
  return (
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
}
