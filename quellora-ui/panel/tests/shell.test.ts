import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EXIT_DELAY_MS, linkShell } from '../src/app/shell-link';
import { ConnectionSet } from '../src/conn/connection-set';
import { NOT_IN_SHELL, absentBridge, connectHost, type HostBridge } from '../src/host/bridge';
import { lang } from '../src/text/texts';
import { FakeNet, LOCAL } from './fake-net';

/** A bridge that records its calls and lets the test raise its event. */
function recordingBridge() {
  const calls: [string, unknown][] = [];
  let quit: (() => void) | null = null;
  const bridge: HostBridge = {
    present: true,
    invoke: (command, args) => {
      calls.push([command, args]);
      return command === 'exit_app' ? Promise.reject(new Error('gone')) : Promise.resolve(null);
    },
    listen: (_event, handler) => {
      quit = handler;
      return Promise.resolve(() => (quit = null));
    },
  };
  return { bridge, calls, quit: () => quit?.() };
}

describe('language, tray and quit', () => {
  let net: FakeNet;
  let set: ConnectionSet;
  let unlink = () => {};
  const doc = { documentElement: { lang: '' } } as unknown as Document;
  const languages = () => net.sockets.flatMap((s) => s.sent.filter((m) => m.type === 'set_language'));

  beforeEach(() => {
    vi.useFakeTimers();
    net = new FakeNet();
    set = new ConnectionSet({ openSocket: net.open });
  });
  afterEach(() => {
    unlink();
    set.dispose();
    lang.value = 'en';
    vi.useRealTimers();
  });

  it('tells the local core the language on connecting and on every change, and retitles the tray', () => {
    const host = recordingBridge();
    unlink = linkShell(set, host.bridge, doc);
    const tray = () => host.calls.filter(([c]) => c === 'set_tray_labels').map(([, a]) => a);
    expect(tray()).toEqual([{ labels: { open: 'Open Quellora', autostart: 'Start at login', quit: 'Quit Quellora' } }]);
    expect(doc.documentElement.lang).toBe('en');

    // With the local core down only the tray follows; the core hears it on connecting.
    lang.value = 'id';
    expect(languages()).toEqual([]);
    expect(tray().at(-1)).toEqual({ labels: { open: 'Buka Quellora', autostart: 'Jalankan saat login', quit: 'Keluar dari Quellora' } });
    expect(doc.documentElement.lang).toBe('id');
    net.last(LOCAL).accept();
    expect(languages()).toEqual([{ type: 'set_language', lang: 'id' }]);
    lang.value = 'en';
    expect(languages()).toEqual([
      { type: 'set_language', lang: 'id' },
      { type: 'set_language', lang: 'en' },
    ]);
    expect(set.local.error.value).toBeNull();
  });

  it('sends shutdown on the quit event and exits the shell 300 ms later', async () => {
    const host = recordingBridge();
    unlink = linkShell(set, host.bridge, doc);
    await Promise.resolve();
    net.last(LOCAL).accept();
    host.quit();
    expect(net.last(LOCAL).types()).toContain('shutdown');
    vi.advanceTimersByTime(EXIT_DELAY_MS - 1);
    expect(host.calls.map(([c]) => c)).not.toContain('exit_app');
    vi.advanceTimersByTime(1);
    expect(host.calls.map(([c]) => c)).toContain('exit_app');
  });

  it('still exits when the local core is down', async () => {
    const host = recordingBridge();
    unlink = linkShell(set, host.bridge, doc);
    await Promise.resolve();
    host.quit();
    expect(set.local.error.value).toBe(`not connected to ${LOCAL}`);
    vi.advanceTimersByTime(EXIT_DELAY_MS);
    expect(host.calls.map(([c]) => c)).toContain('exit_app');
  });

  it('sends no tray texts without the shell', () => {
    const invoke = vi.spyOn(absentBridge, 'invoke');
    unlink = linkShell(set, absentBridge, doc);
    lang.value = 'id';
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('bridge', () => {
  it('outside the shell rejects commands and listens to nothing', async () => {
    const bridge = connectHost({});
    expect(bridge.present).toBe(false);
    await expect(bridge.invoke('autostart_enabled')).rejects.toThrow(NOT_IN_SHELL);
    const stop = await bridge.listen('quit-requested', () => {});
    expect(stop).toBeTypeOf('function');
  });

  it("inside the shell passes commands to the shell's object and its answers back", async () => {
    const seen: [string, unknown][] = [];
    const handlers = new Set<(payload: unknown) => void>();
    const host = {
      invoke: (command: string, args: unknown) => {
        seen.push([command, args]);
        if (command === 'set_autostart') return Promise.reject('HOME tidak ada');
        if (command === 'import_settings') return Promise.resolve(null);
        return Promise.resolve('/home/me/quellora.json');
      },
      listen: (event: string, handler: (payload: unknown) => void) => {
        expect(event).toBe('quit-requested');
        handlers.add(handler);
        return Promise.resolve(() => handlers.delete(handler));
      },
    };
    const bridge = connectHost({ __QUELLORA_HOST__: host });
    expect(bridge.present).toBe(true);
    await expect(bridge.invoke('export_settings', { name: 'q.json', contents: '{}' })).resolves.toBe('/home/me/quellora.json');
    await expect(bridge.invoke('import_settings')).resolves.toBeNull();
    await expect(bridge.invoke('set_autostart', { enabled: true })).rejects.toThrow('HOME tidak ada');
    expect(seen).toEqual([
      ['export_settings', { name: 'q.json', contents: '{}' }],
      ['import_settings', {}],
      ['set_autostart', { enabled: true }],
    ]);
    let quits = 0;
    const stop = await bridge.listen('quit-requested', () => (quits += 1));
    handlers.forEach((h) => h(null));
    stop();
    expect(quits).toBe(1);
    expect(handlers.size).toBe(0);
  });
});
