// What the panel keeps in step with its surroundings: the local core's
// language, the page's language and the tray texts, and the quit sequence
// that the shell starts from its tray.
import { effect } from '@preact/signals';
import type { ConnectionSet } from '../conn/connection-set';
import type { HostBridge } from '../host/bridge';
import { lang, textIn } from '../text/texts';

export const EXIT_DELAY_MS = 300;

export function linkShell(set: ConnectionSet, bridge: HostBridge, doc: Document | undefined = globalThis.document): () => void {
  const local = set.local;

  // Only the local core is told; remote cores keep their own language.
  const stopCoreLanguage = effect(() => {
    const language = lang.value;
    if (local.status.value === 'tersambung') local.send({ type: 'set_language', lang: language });
  });

  const stopPageLanguage = effect(() => {
    const language = lang.value;
    if (doc) doc.documentElement.lang = language;
    if (!bridge.present) return;
    const labels = {
      open: textIn(language, 'tray.open'),
      autostart: textIn(language, 'tray.autostart'),
      quit: textIn(language, 'tray.quit'),
    };
    bridge.invoke('set_tray_labels', { labels }).catch(() => {});
  });

  let stopQuit = () => {};
  let ended = false;
  void bridge
    .listen('quit-requested', () => {
      // Without an open local connection `send` records the error and the shell still exits.
      local.send({ type: 'shutdown' });
      setTimeout(() => bridge.invoke('exit_app').catch(() => {}), EXIT_DELAY_MS);
    })
    .then((stop) => {
      if (ended) stop();
      else stopQuit = stop;
    });

  return () => {
    ended = true;
    stopCoreLanguage();
    stopPageLanguage();
    stopQuit();
  };
}
