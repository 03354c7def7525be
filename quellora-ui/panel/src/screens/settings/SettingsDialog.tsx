// The settings of this computer: language and login item, base audio delay
// and virtual audio, OBS control, phone control, paired computers, the
// settings file and the versions of all known cores. All but the language,
// the login item and the file live in the local core.
import { useSignal, type Signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { usePanel } from '../../app/context';
import type { NodeConnection } from '../../conn/node-connection';
import { hasVirtualDriver, nodeName } from '../../conn/nodes';
import type { SourceConfig } from '../../conn/records';
import type { HostBridge } from '../../host/bridge';
import { lang, setLanguage, t, type TextKey, type TextValues } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import { BaseDelay } from '../common/BaseDelay';
import '../common/common.css';
import { useOwned } from '../common/hooks';
import { Switch } from '../common/Switch';
import { Confirmation } from '../common/timers';
import { exportName, exportText, obsPort, qrImage, readImport, shownPhoneUrl } from './settings-file';
import './settings.css';

export const DEVICE_REMOVE_CONFIRM_MS = 3000;
export const OBS_DEFAULT_PORT = 4455;

export interface SettingsDialogProps {
  local: NodeConnection;
  nodes: readonly NodeConnection[];
  onClose: () => void;
}

export function SettingsDialog({ local, nodes, onClose }: SettingsDialogProps) {
  const { bridge } = usePanel();
  const connected = local.status.value === 'tersambung';
  useEffect(() => {
    if (!connected) return;
    local.send({ type: 'list_outputs' });
    local.send({ type: 'set_remote', enabled: null, reset: false });
    local.send({ type: 'set_obs', enabled: null, port: null, password: null });
  }, [connected]);

  return (
    <Dialog kind="settings" title={t('set.title')} onClose={onClose} onDismiss={onClose}>
      <General bridge={bridge} local={local} />
      <Audio local={local} />
      <Obs local={local} />
      <Phone local={local} />
      <Paired local={local} />
      {bridge.present && <Backup bridge={bridge} local={local} />}
      <section data-section="about">
        <h3>{t('set.about')}</h3>
        {nodes.map((node) => {
          const info = node.info.value;
          return (
            <div class="set-row" key={node.key}>
              <span>{nodeName(node)}</span>
              <span class="muted">{info ? t('set.version', { v: info.version, p: info.protocol }) : t('set.unknown')}</span>
            </div>
          );
        })}
      </section>
    </Dialog>
  );
}

/**
 * A request that this core does not offer yet answers with an error naming
 * the request; while the dialog shows, that error belongs to its section
 * rather than to a toast.
 */
function useSectionError(local: NodeConnection, kinds: readonly string[]): Signal<string | null> {
  const own = useSignal<string | null>(null);
  // Every error counts, though its text be the one a toast still shows.
  const count = local.errors.value;
  useEffect(() => {
    const error = local.error.value;
    if (error !== null && kinds.some((k) => error.startsWith(`${k} `))) {
      own.value = error;
      local.error.value = null;
    }
  }, [count]);
  return own;
}

function General({ bridge, local }: { bridge: HostBridge; local: NodeConnection }) {
  const autostart = useSignal<boolean | null>(null);
  useEffect(() => {
    if (!bridge.present) return;
    bridge.invoke('autostart_enabled').then(
      (on) => {
        if (typeof on === 'boolean') autostart.value = on;
      },
      () => {},
    );
  }, []);
  const setAutostart = (enabled: boolean) =>
    bridge.invoke('set_autostart', { enabled }).then(
      (on) => {
        if (typeof on === 'boolean') autostart.value = on;
      },
      (e: unknown) => (local.error.value = e instanceof Error ? e.message : String(e)),
    );
  return (
    <section data-section="general">
      <h3>{t('set.general')}</h3>
      <div class="set-row">
        <span>{t('set.language')}</span>
        <span class="choices">
          {(['en', 'id'] as const).map((code) => (
            <button
              type="button"
              key={code}
              class={lang.value === code ? 'btn small on' : 'btn small'}
              onClick={() => setLanguage(code)}
            >
              {code === 'en' ? 'English' : 'Bahasa Indonesia'}
            </button>
          ))}
        </span>
      </div>
      {autostart.value !== null && (
        <div class="set-row">
          <span>
            {t('set.startup')}
            <span class="hint block">{t('set.startupHint')}</span>
          </span>
          <Switch on={autostart.value} title={t('set.startup')} onChange={setAutostart} />
        </div>
      )}
    </section>
  );
}

function Audio({ local }: { local: NodeConnection }) {
  const removal = useOwned(() => new Confirmation<string>(DEVICE_REMOVE_CONFIRM_MS));
  const error = useSectionError(local, ['install_audio_driver', 'remove_virtual_device']);
  const info = local.info.value;
  const outputs = local.outputs.value;
  if (!info) return null;
  const name = info.name || t('list.thisPc');
  const mac = hasVirtualDriver(info.os);
  const installed = outputs?.virtual_driver_installed === true;
  const devices = outputs?.quellora_devices ?? [];
  return (
    <section data-section="audio">
      <h3>{t('set.audio', { name })}</h3>
      <BaseDelay node={local} />
      <div class="set-row">
        <span>{t('set.driver')}</span>
        <span class="driver">
          {!mac ? (
            <span class="hint">{t('set.driverMacOnly', { name })}</span>
          ) : installed ? (
            <span class="hint">{t('set.driverInstalled', { name })}</span>
          ) : (
            outputs && (
              <>
                <span class="hint">{t('set.driverMissing', { name })}</span>
                <button type="button" class="btn small" onClick={() => local.send({ type: 'install_audio_driver' })}>
                  {t('dlg.installDriver')}
                </button>
              </>
            )
          )}
        </span>
      </div>
      {mac && installed && (
        <div class="devices">
          <span>{t('set.devices')}</span>
          <p class="hint">{t(devices.length === 0 ? 'set.noDevices' : 'set.devicesHint')}</p>
          {devices.map((device) => (
            <div class="set-row" key={device}>
              <span>{device}</span>
              <button
                type="button"
                class="btn small danger"
                onClick={() => {
                  if (removal.press(device)) local.send({ type: 'remove_virtual_device', name: device });
                }}
              >
                {t(removal.pending.value === device ? 'set.confirmRemove' : 'set.remove')}
              </button>
            </div>
          ))}
        </div>
      )}
      {error.value && <p class="error">{error.value}</p>}
    </section>
  );
}

function Obs({ local }: { local: NodeConnection }) {
  const port = useSignal('');
  const password = useSignal('');
  const error = useSectionError(local, ['set_obs']);
  const obs = local.obs.value;
  useEffect(() => {
    if (port.value === '' && obs) port.value = String(obs.port || OBS_DEFAULT_PORT);
  });
  const save = () => {
    local.send({ type: 'set_obs', enabled: true, port: obsPort(port.value), password: password.value || null });
    password.value = '';
  };
  return (
    <section data-section="obs">
      <h3>{t('set.obs')}</h3>
      <div class="set-row">
        <span>
          {t('set.obsOn')}
          <span class="hint block">{t('set.obsHint')}</span>
        </span>
        <Switch
          on={obs?.enabled === true}
          title={t('set.obsOn')}
          onChange={(enabled) => local.send({ type: 'set_obs', enabled, port: null, password: null })}
        />
      </div>
      {obs?.enabled && (
        <>
          <div class="obs-fields">
            <label class="field">
              <span>{t('set.obsPort')}</span>
              <input class="obs-port" inputMode="numeric" value={port.value} onInput={(e) => (port.value = e.currentTarget.value)} />
            </label>
            <label class="field">
              <span>{t('set.obsPassword')}</span>
              <input
                class="obs-password"
                type="password"
                autocomplete="off"
                placeholder={obs.has_password ? t('set.obsSaved') : ''}
                value={password.value}
                onInput={(e) => (password.value = e.currentTarget.value)}
              />
            </label>
            <button type="button" class="btn" onClick={save}>
              {t('set.obsSave')}
            </button>
          </div>
          {obs.connected ? (
            <p class="accent">{t('set.obsConnected')}</p>
          ) : obs.error ? (
            <p class="error">{obs.error}</p>
          ) : (
            <p class="muted">{t('obs.notConnected')}</p>
          )}
        </>
      )}
      {error.value && <p class="error">{error.value}</p>}
    </section>
  );
}

function Phone({ local }: { local: NodeConnection }) {
  const error = useSectionError(local, ['set_remote']);
  const remote = local.remote.value;
  return (
    <section data-section="phone">
      <h3>{t('set.phone')}</h3>
      <div class="set-row">
        <span>
          {t('set.phoneOn')}
          <span class="hint block">{t('set.phoneHint')}</span>
        </span>
        <Switch
          on={remote?.enabled === true}
          title={t('set.phoneOn')}
          onChange={(enabled) => local.send({ type: 'set_remote', enabled, reset: false })}
        />
      </div>
      {remote?.enabled && (
        <div class="phone">
          {remote.qr_svg && <img class="qr" alt="" src={qrImage(remote.qr_svg)} />}
          <p class="hint">{t('set.phoneScan')}</p>
          {remote.urls.length === 0 ? (
            <p class="hint">{t('set.phoneNoLan')}</p>
          ) : (
            <ul class="urls">
              {remote.urls.map((url) => (
                <li key={url}>{shownPhoneUrl(url)}</li>
              ))}
            </ul>
          )}
          <p class="hint">{t('set.phoneSameWifi')}</p>
          <button type="button" class="btn small" onClick={() => local.send({ type: 'set_remote', enabled: true, reset: true })}>
            {t('set.phoneReset')}
          </button>
        </div>
      )}
      {error.value && <p class="error">{error.value}</p>}
    </section>
  );
}

function Paired({ local }: { local: NodeConnection }) {
  const paired = local.pairing.value?.paired ?? [];
  return (
    <section data-section="paired">
      <h3>{t('set.paired')}</h3>
      {paired.length === 0 && <p class="hint">{t('set.noPaired')}</p>}
      {paired.map((p) => (
        <div class="set-row" key={p.id}>
          <span>{p.name || p.id}</span>
          <button type="button" class="btn small" onClick={() => local.send({ type: 'unpair', peer_id: p.id })}>
            {t('set.unpair')}
          </button>
        </div>
      ))}
    </section>
  );
}

interface Notice {
  key: TextKey;
  values?: TextValues;
}

function Backup({ bridge, local }: { bridge: HostBridge; local: NodeConnection }) {
  const notice = useSignal<Notice | null>(null);
  const fail = (e: unknown) => (local.error.value = e instanceof Error ? e.message : String(e));
  const exportFile = () => {
    const now = new Date();
    const contents = exportText({ info: local.info.value, configs: local.configs.value, language: lang.value, now });
    bridge.invoke('export_settings', { name: exportName(now), contents }).then((path) => {
      if (typeof path === 'string') notice.value = { key: 'set.exported', values: { path } };
    }, fail);
  };
  const importFile = () => {
    bridge.invoke('import_settings').then((text) => {
      if (text === null || text === undefined) return;
      const file = typeof text === 'string' ? readImport(text) : null;
      if (!file) {
        notice.value = { key: 'set.importBad' };
        return;
      }
      for (const source of file.sources) local.send({ type: 'save_source', source: source as unknown as SourceConfig });
      if (file.audioBufferMs !== null) local.send({ type: 'set_audio_buffer', ms: file.audioBufferMs });
      if (file.language) setLanguage(file.language);
      notice.value = { key: 'set.imported', values: { n: file.sources.length } };
    }, fail);
  };
  return (
    <section data-section="backup">
      <h3>{t('set.backup')}</h3>
      <div class="set-row">
        <span>
          {t('set.file')}
          <span class="hint block">{t('set.backupHint')}</span>
        </span>
        <span class="choices">
          <button type="button" class="btn small" onClick={exportFile}>
            {t('set.export')}
          </button>
          <button type="button" class="btn small" onClick={importFile}>
            {t('set.import')}
          </button>
        </span>
      </div>
      {notice.value && <p class="notice-line">{t(notice.value.key, notice.value.values)}</p>}
    </section>
  );
}
