// Records for the screen tests: a saved source, its status and statistics,
// with only what a test cares about written out.
import type { RouteStats, SourceConfig, SourceStatus } from '../src/conn/records';

export function stats(extra: Partial<RouteStats> = {}): RouteStats {
  return {
    video_fps: 59.7,
    video_mbps: 41.26,
    encode_ms: 3.2,
    frames_dropped: 0,
    frames_lost: 0,
    packets_lost: 0,
    packets_reordered: 0,
    audio_chunks_per_s: 100,
    audio_buffer_ms: 118.6,
    audio_underruns: 0,
    video_late_ms: null,
    sync_auto_ms: null,
    rtt_ms: null,
    ...extra,
  };
}

export function source(id: string, extra: Partial<SourceConfig> = {}): SourceConfig {
  return {
    id,
    name: id,
    enabled: true,
    from: 'gpc',
    kind: { type: 'app', process: 'chrome.exe', title: 'News', include_audio: true },
    video_out: { kind: 'window' },
    audio_out: { kind: 'default' },
    bitrate_mbps: 80,
    fps: 60,
    sync_offset_ms: 0,
    ...extra,
  };
}

export function status(id: string, extra: Partial<SourceStatus> = {}): SourceStatus {
  return { id, state: 'running', error: null, stats: stats(), listening: false, current: null, ...extra };
}

export function configsEvent(sources: SourceConfig[], statuses: SourceStatus[] = []): Record<string, unknown> {
  return { type: 'source_configs', sources, status: statuses };
}
