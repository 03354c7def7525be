// The panel's only door to the desktop shell. Inside the shell the page has
// the shell's global object `window.__QUELLORA_HOST__` from the moment its
// document exists: `invoke(command, args)` answers with a promise of the
// command's JSON result (null for a cancelled dialog) or rejects with the
// error text, and `listen(event, handler)` resolves to the function that ends
// the subscription. Outside the shell there is no such object and the bridge
// reports itself absent; the panel still works against the nodes.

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
  /** The command's result; a failure rejects with an Error whose message is the shell's text. */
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

interface ShellHost {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

function isShellHost(value: unknown): value is ShellHost {
  const host = value as Partial<ShellHost> | null | undefined;
  return typeof host?.invoke === 'function' && typeof host.listen === 'function';
}

/** The bridge of this page: the shell's when its object is there, else the absent one. */
export function connectHost(scope: object = globalThis): HostBridge {
  const host = (scope as { __QUELLORA_HOST__?: unknown }).__QUELLORA_HOST__;
  if (!isShellHost(host)) return absentBridge;
  return {
    present: true,
    invoke: (command, args = {}) =>
      host.invoke(command, args).then(
        (result) => (result === undefined ? null : result),
        (failure: unknown) => {
          throw failure instanceof Error ? failure : new Error(String(failure));
        },
      ),
    listen: (event, handler) => host.listen(event, () => handler()),
  };
}
