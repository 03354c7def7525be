// The JSON records that core nodes push and the panel reads. Keys are the
// records' field names; an absent optional value arrives as null.

export type Codec = 'hevc' | 'h264';

export interface NodeInfo {
  id: string;
  name: string;
  os: string;
  version: string;
  protocol: number;
  can_send: boolean;
  can_send_video?: boolean;
  decoders: Codec[];
  audio_buffer_ms: number;
}

export interface Peer {
  id: string;
  name: string;
  os: string;
  addrs: string[];
  control_port: number;
  manual?: boolean;
}

export interface WindowSource {
  id: number;
  title: string;
  process: string;
  pid: number;
  fullscreen?: boolean;
}

export interface AudioAppInfo {
  pid: number;
  process: string;
  active: boolean;
}

export interface AudioDevice {
  id: string;
  name: string;
  output: boolean;
  default: boolean;
}

export interface Sources {
  windows: WindowSource[];
  audio_apps: AudioAppInfo[];
  audio_devices: AudioDevice[];
  foreground: number | null;
}

export type AudioFrom =
  | { kind: 'app'; process: string }
  | { kind: 'output'; device: string }
  | { kind: 'input'; device: string };

export type SourceKind =
  | { type: 'app'; process: string; title: string; include_audio: boolean }
  | { type: 'audio'; from: AudioFrom }
  | { type: 'game'; include_audio: boolean };

export type VideoOutput = { kind: 'window' } | { kind: 'virtual_monitor'; portrait: boolean };

export type AudioOutput =
  | { kind: 'default' }
  | { kind: 'device'; name: string }
  | { kind: 'new_virtual'; name: string };

export interface SourceConfig {
  id: string;
  name: string;
  enabled: boolean;
  from: string;
  kind: SourceKind;
  video_out: VideoOutput | null;
  audio_out: AudioOutput | null;
  bitrate_mbps: number;
  fps: number;
  sync_offset_ms: number;
}

export type RouteState = 'starting' | 'running' | 'stopped' | 'failed';

export interface RouteStats {
  video_fps: number;
  video_mbps: number;
  encode_ms: number;
  frames_dropped: number;
  frames_lost: number;
  packets_lost: number;
  packets_reordered: number;
  audio_chunks_per_s: number;
  audio_buffer_ms: number;
  audio_underruns: number;
  video_late_ms: number | null;
  sync_auto_ms: number | null;
  rtt_ms: number | null;
}

export interface SourceStatus {
  id: string;
  state: RouteState;
  error: string | null;
  stats: RouteStats;
  listening?: boolean;
  current: string | null;
}

export interface RouteInfo {
  id: number;
  direction: 'send' | 'receive';
  label: string;
  peer: string;
  state: RouteState;
  error: string | null;
  stats: RouteStats;
  tag: string | null;
}

export interface OutputDevice {
  name: string;
  is_virtual: boolean;
  default: boolean;
}

export interface VideoOutputKind {
  kind: string;
  label: string;
  available: boolean;
}

export interface Outputs {
  audio_devices: OutputDevice[];
  video_kinds: VideoOutputKind[];
  can_create_virtual: boolean;
  virtual_driver_installed: boolean;
  quellora_devices?: string[];
}

export interface PairedPeer {
  id: string;
  name: string;
}

export interface PairIncoming {
  from_id: string;
  from_name: string;
  pin: string;
}

export type PairOutgoingState = 'asking' | 'need_pin' | 'checking' | 'done' | 'failed';

export interface PairOutgoing {
  peer_id: string;
  state: PairOutgoingState;
  error: string | null;
}

export interface PairingState {
  paired: PairedPeer[];
  incoming: PairIncoming | null;
  outgoing: PairOutgoing | null;
}

export interface ObsState {
  enabled: boolean;
  port: number;
  has_password: boolean;
  connected: boolean;
  error: string | null;
  scenes: string[];
  scene: string | null;
  streaming: boolean;
  reconnecting: boolean;
  stream_ms: number;
  recording: boolean;
  record_ms: number;
}

export type ObsAction =
  | { kind: 'scene'; name: string }
  | { kind: 'start_stream' }
  | { kind: 'stop_stream' }
  | { kind: 'start_record' }
  | { kind: 'stop_record' };

export interface RemoteInfo {
  enabled: boolean;
  urls: string[];
  qr_svg: string | null;
}

export interface CalibrationState {
  phase: 'idle' | 'recording' | 'done' | 'failed';
  tag: string;
  offset_ms: number | null;
  pairs: number;
  spread_ms: number | null;
  error: string | null;
}

export interface FpsLabel {
  label: string;
  runs: number;
  avg_fps: number;
  low_fps: number;
  spread_percent: number;
}

export interface FpsSegment {
  label: string;
  frames: number;
  avg_fps: number;
  low_fps: number;
  mode: string;
}

export interface FpsResult {
  segments: FpsSegment[];
  labels: FpsLabel[];
  drop_percent: number | null;
  drop_low_percent: number | null;
  limit_percent: number;
  passed: boolean | null;
  mode_change: [string, string] | null;
  noisy: boolean;
}

export interface FpsTestState {
  phase: 'idle' | 'recording' | 'analyzing' | 'done' | 'failed';
  process: string;
  label: string | null;
  error: string | null;
  result: FpsResult | null;
}

/** The `auth_signed` event: the local core's signature of a remote core's challenge. */
export interface AuthSigned {
  type: 'auth_signed';
  peer_id: string;
  id: string;
  nonce: string;
  mac: string;
  server_mac: string;
}
