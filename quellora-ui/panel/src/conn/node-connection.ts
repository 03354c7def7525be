// One control connection to a core node: it keeps reconnecting, cycles
// through the node's addresses until one opens, and holds the last record of
// every pushed event kind as a signal that screens read.
import { batch, signal, type Signal } from '@preact/signals';
import { t } from '../text/texts';
import type {
  AuthSigned,
  CalibrationState,
  FpsTestState,
  NodeInfo,
  ObsState,
  Outputs,
  PairingState,
  Peer,
  RemoteInfo,
  RouteInfo,
  SourceConfig,
  Sources,
  SourceStatus,
} from './records';
import type { Request } from './requests';

export type Status = 'menyambung' | 'tersambung' | 'terputus';

export const RETRY_MS = 2000;

/** What the connection needs of a WebSocket; tests hand in a scripted one. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}

export type OpenSocket = (url: string) => SocketLike;

const OPEN = 1;

export const openWebSocket: OpenSocket = (url) => new WebSocket(url) as unknown as SocketLike;

// Kinds an untrusted remote core may tell us: who it is and how the login went.
// Anything else from it is not taken as that node's state.
const BEFORE_LOGIN = new Set(['info', 'challenge', 'auth_ok', 'auth_failed', 'error']);

const LOGIN_REFUSED = ['autentikasi gagal', 'authentication failed'];

type Message = { type: string } & Record<string, unknown>;

function record<T>(msg: Message): T {
  const { type: _type, ...rest } = msg;
  return rest as T;
}

export class NodeConnection {
  readonly key: string;
  readonly local: boolean;
  readonly url: Signal<string>;
  readonly status = signal<Status>('menyambung');
  readonly trusted: Signal<boolean>;
  readonly authFailed = signal(false);
  readonly info = signal<NodeInfo | null>(null);
  readonly peers = signal<Peer[]>([]);
  readonly routes = signal<RouteInfo[]>([]);
  readonly sources = signal<Sources | null>(null);
  readonly outputs = signal<Outputs | null>(null);
  readonly remote = signal<RemoteInfo | null>(null);
  readonly configs = signal<SourceConfig[]>([]);
  readonly statuses = signal<SourceStatus[]>([]);
  readonly fps = signal<FpsTestState | null>(null);
  readonly obs = signal<ObsState | null>(null);
  readonly calibration = signal<CalibrationState | null>(null);
  readonly pairing = signal<PairingState | null>(null);
  readonly challenge = signal<string | null>(null);
  readonly expectedMac = signal<string | null>(null);
  /** The last error to show; screens may clear it. */
  readonly error = signal<string | null>(null);
  /**
   * Counts the errors as they come, one for each, so a screen waiting for the answer to its
   * request sees a refusal even when its text equals the one already shown.
   */
  readonly errors = signal(0);

  onPeers: ((peers: Peer[]) => void) | null = null;
  onChallenge: (() => void) | null = null;
  onAuthSigned: ((event: AuthSigned) => void) | null = null;

  private readonly urls: string[];
  private index = 0;
  private opened = false;
  private stopped = false;
  private socket: SocketLike | null = null;
  private retry: ReturnType<typeof setTimeout> | null = null;
  // `auth` requests sent on this socket and not answered yet.
  private loginsInFlight = 0;

  constructor(
    urls: string | string[],
    local: boolean,
    key = 'local',
    private readonly openSocket: OpenSocket = openWebSocket,
  ) {
    this.urls = typeof urls === 'string' ? [urls] : [...urls];
    this.local = local;
    this.key = key;
    this.url = signal(this.urls[0] ?? '');
    this.trusted = signal(local);
    this.connect();
  }

  send(request: Request): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== OPEN) {
      this.report(t('app.notConnected', { url: this.url.value }));
      return;
    }
    if (request.type === 'auth') this.loginsInFlight += 1;
    socket.send(JSON.stringify(request));
  }

  sameUrls(urls: readonly string[]): boolean {
    return urls.length === this.urls.length && urls.every((u, i) => u === this.urls[i]);
  }

  reconnect(): void {
    this.socket?.close();
  }

  close(): void {
    this.stopped = true;
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
    this.socket?.close();
  }

  private connect(): void {
    this.retry = null;
    batch(() => {
      this.status.value = 'menyambung';
      this.opened = false;
    });
    let socket: SocketLike;
    try {
      socket = this.openSocket(this.url.value);
    } catch {
      // An address the browser refuses counts as an attempt that never opened.
      this.closed();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.opened = true;
      this.status.value = 'tersambung';
    };
    socket.onmessage = (ev) => {
      if (this.socket === socket) this.receive(ev.data);
    };
    socket.onclose = () => {
      if (this.socket === socket) this.closed();
    };
    socket.onerror = null;
  }

  private closed(): void {
    batch(() => {
      this.socket = null;
      this.loginsInFlight = 0;
      this.status.value = 'terputus';
      this.challenge.value = null;
      this.expectedMac.value = null;
      if (!this.local) this.trusted.value = false;
      if (!this.opened && this.urls.length > 1) {
        this.index = (this.index + 1) % this.urls.length;
        this.url.value = this.urls[this.index]!;
      }
    });
    if (!this.stopped) this.retry = setTimeout(() => this.connect(), RETRY_MS);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (typeof msg !== 'object' || msg === null || typeof (msg as Message).type !== 'string') return;
    this.handle(msg as Message);
  }

  private handle(msg: Message): void {
    if (!this.trusted.value && !BEFORE_LOGIN.has(msg.type)) return;
    switch (msg.type) {
      case 'info':
        this.info.value = record<NodeInfo>(msg);
        break;
      case 'sources':
        this.sources.value = record<Sources>(msg);
        break;
      case 'remote':
        this.remote.value = record<RemoteInfo>(msg);
        break;
      case 'outputs':
        this.outputs.value = record<Outputs>(msg);
        break;
      case 'source_configs':
        batch(() => {
          this.configs.value = (msg.sources as SourceConfig[]) ?? [];
          this.statuses.value = (msg.status as SourceStatus[]) ?? [];
        });
        break;
      case 'peers': {
        const peers = (msg.peers as Peer[]) ?? [];
        this.peers.value = peers;
        this.onPeers?.(peers);
        break;
      }
      case 'routes':
        this.routes.value = (msg.routes as RouteInfo[]) ?? [];
        break;
      case 'challenge':
        if (this.local || typeof msg.nonce !== 'string') break;
        this.challenge.value = msg.nonce;
        this.onChallenge?.();
        break;
      case 'auth_ok':
        this.loginAnswered(msg.mac);
        break;
      case 'auth_failed':
        this.loginsInFlight = Math.max(0, this.loginsInFlight - 1);
        if (!this.trusted.value) this.authFailed.value = true;
        break;
      case 'fps_test':
        this.fps.value = record<FpsTestState>(msg);
        break;
      case 'obs':
        this.obs.value = record<ObsState>(msg);
        break;
      case 'calibration':
        this.calibration.value = record<CalibrationState>(msg);
        break;
      case 'auth_signed':
        // Only this computer's own core signs logins for the panel.
        if (this.local) this.onAuthSigned?.(msg as unknown as AuthSigned);
        break;
      case 'pairing':
        this.pairing.value = record<PairingState>(msg);
        break;
      case 'error':
        this.failed(typeof msg.message === 'string' ? msg.message : '');
        break;
    }
  }

  private loginAnswered(mac: unknown): void {
    this.loginsInFlight = Math.max(0, this.loginsInFlight - 1);
    const expected = this.expectedMac.value;
    if (expected !== null && mac === expected) {
      batch(() => {
        this.trusted.value = true;
        this.authFailed.value = false;
      });
      return;
    }
    // The answer to an earlier login while a newer one is still due: the
    // newer one decides.
    if (this.loginsInFlight > 0) return;
    if (!this.trusted.value) this.authFailed.value = true;
  }

  private report(message: string): void {
    batch(() => {
      this.error.value = message;
      this.errors.value += 1;
    });
  }

  private failed(message: string): void {
    if (this.trusted.value) {
      this.report(message);
    } else if (LOGIN_REFUSED.some((prefix) => message.startsWith(prefix))) {
      this.loginsInFlight = Math.max(0, this.loginsInFlight - 1);
      this.authFailed.value = true;
    }
  }
}
