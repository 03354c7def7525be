// The panel's only door to the desktop shell. The shell publishes one object
// `host` over Qt WebChannel; outside the shell there is no transport and the
// bridge reports itself absent (the panel still works against the nodes).
//
// Contract assumed of the shell's object (kept in this one file so that it can
// follow the shell):
//   - the page loads /qwebchannel.js from its own origin and connects with
//     `new QWebChannel(qt.webChannelTransport, ch => ch.objects.host)`;
//   - one method per command, taking the command's arguments in the order
//     below and answering through a trailing callback;
//   - a failure answers `{ error: "text" }`, a cancelled dialog null;
//   - the signal `quitRequested` stands for the event "quit-requested".

export type HostCommand =
  | 'exit_app'
  | 'set_autostart'
  | 'set_tray_labels'
  | 'autostart_enabled'
  | 'export_settings'
  | 'import_settings';

export type HostEvent = 'quit-requested';

export interface HostBridge {
  /** True inside the shell; screens that need the shell hide their controls otherwise. */
  readonly present: boolean;
  invoke(command: HostCommand, args?: Record<string, unknown>): Promise<unknown>;
  /** Resolves to the function that ends the subscription. */
  listen(event: HostEvent, handler: () => void): Promise<() => void>;
}

export const NOT_IN_SHELL = 'this page does not run inside the Quellora desktop shell';

export const absentBridge: HostBridge = {
  present: false,
  invoke: () => Promise.reject(new Error(NOT_IN_SHELL)),
  listen: () => Promise.resolve(() => {}),
};

type Callback = (result: unknown) => void;
interface QtSignal {
  connect(handler: () => void): void;
  disconnect(handler: () => void): void;
}
type HostObject = Record<string, unknown>;
interface ShellWindow {
  qt?: { webChannelTransport?: unknown };
  QWebChannel?: new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) => unknown;
}

const ARGUMENTS: Record<HostCommand, (args: Record<string, unknown>) => unknown[]> = {
  exit_app: () => [],
  set_autostart: (a) => [a.enabled],
  set_tray_labels: (a) => [a.labels],
  autostart_enabled: () => [],
  export_settings: (a) => [a.name, a.contents],
  import_settings: () => [],
};

const SIGNALS: Record<HostEvent, string> = { 'quit-requested': 'quitRequested' };

function answer(result: unknown): unknown {
  if (typeof result === 'object' && result !== null && typeof (result as { error?: unknown }).error === 'string') {
    throw new Error((result as { error: string }).error);
  }
  return result === undefined ? null : result;
}

function loadScript(doc: Document, src: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const script = doc.createElement('script');
    script.src = src;
    script.onload = () => resolve();
    script.onerror = () => reject(new Error(`cannot load ${src}`));
    doc.head.append(script);
  });
}

/** The bridge of this page: the shell's when its transport is there, else the absent one. */
export function connectHost(win: ShellWindow = globalThis as ShellWindow, doc: Document | undefined = globalThis.document): HostBridge {
  const transport = win.qt?.webChannelTransport;
  if (!transport) return absentBridge;
  const channelClass = win.QWebChannel
    ? Promise.resolve()
    : doc
      ? loadScript(doc, '/qwebchannel.js')
      : Promise.reject(new Error(NOT_IN_SHELL));
  const host: Promise<HostObject> = channelClass.then(
    () =>
      new Promise((resolve, reject) => {
        const QWebChannel = win.QWebChannel;
        if (!QWebChannel) return reject(new Error(NOT_IN_SHELL));
        new QWebChannel(transport, (channel) => {
          const object = channel.objects.host;
          if (typeof object === 'object' && object !== null) resolve(object as HostObject);
          else reject(new Error(NOT_IN_SHELL));
        });
      }),
  );
  return {
    present: true,
    async invoke(command, args = {}) {
      const object = await host;
      const method = object[command];
      if (typeof method !== 'function') throw new Error(`${command}: ${NOT_IN_SHELL}`);
      const result = await new Promise<unknown>((resolve) => {
        (method as (...a: unknown[]) => void).apply(object, [...ARGUMENTS[command](args), resolve as Callback]);
      });
      return answer(result);
    },
    async listen(event, handler) {
      const object = await host;
      const signal = object[SIGNALS[event]] as QtSignal | undefined;
      if (!signal || typeof signal.connect !== 'function') return () => {};
      signal.connect(handler);
      return () => signal.disconnect(handler);
    },
  };
}
