// The requests the panel sends, written as one JSON object each with "type"
// first and the kind's fields after it in their declared order.
import type { ObsAction, SourceConfig } from './records';

export type Request =
  // To any trusted core.
  | { type: 'list_sources' }
  | { type: 'list_outputs' }
  | { type: 'save_source'; source: SourceConfig }
  | { type: 'remove_source'; id: string }
  | { type: 'listen_source'; id: string; on: boolean }
  | { type: 'show_source_window'; id: string }
  | { type: 'set_audio_buffer'; ms: number }
  | { type: 'stop_route'; id: number }
  | { type: 'fps_start'; process: string; seconds: number }
  | { type: 'fps_mark'; label: string | null }
  | { type: 'calibrate_open'; process: string }
  | { type: 'calibrate_start'; tag: string; seconds: number }
  | { type: 'obs_command'; action: ObsAction }
  | { type: 'install_audio_driver' }
  | { type: 'install_monitor_driver' }
  // To the local core only.
  | { type: 'add_peer'; address: string }
  | { type: 'remove_peer'; id: string }
  | { type: 'pair_begin'; peer_id: string }
  | { type: 'pair_pin'; peer_id: string; pin: string }
  | { type: 'pair_cancel' }
  | { type: 'unpair'; peer_id: string }
  | { type: 'sign_auth'; peer_id: string; nonce: string }
  | { type: 'set_language'; lang: string }
  | { type: 'shutdown' }
  | { type: 'set_obs'; enabled: boolean | null; port: number | null; password: string | null }
  | { type: 'set_remote'; enabled: boolean | null; reset: boolean }
  | { type: 'remove_virtual_device'; name: string }
  // To a remote core that is not trusted yet.
  | { type: 'auth'; id: string; nonce: string; mac: string };

export type RequestType = Request['type'];
