// What a calibration run turns into: a sync offset for the source, in steps
// of 10 ms, that makes up for the application's picture delay minus what the
// destination's base delay already covers.
import type { CalibrationState, SourceConfig } from '../../conn/records';
import { clampSync } from '../source-list/rules';
import { withoutExe } from '../source-dialog/rules';

export const RUN_SECONDS = 8;
export const BASE_DELAY_BEFORE_INFO_MS = 120;
export const ALLOWANCE_MS = 40;
/** The sending computer serves the clip page to its own browser. */
export const MANUAL_PAGE = 'http://localhost:47800/calibrate';

export function suggestion(offsetMs: number | null, baseDelayMs: number | null): number | null {
  if (offsetMs === null) return null;
  const base = baseDelayMs ?? BASE_DELAY_BEFORE_INFO_MS;
  // A half rounds upwards: −0.5 tens give 0.
  const tens = Math.floor((offsetMs - (base - ALLOWANCE_MS)) / 10 + 0.5);
  return clampSync(tens * 10);
}

export function processOf(source: SourceConfig): string {
  return source.kind.type === 'app' ? source.kind.process : '';
}

export function appName(source: SourceConfig): string {
  return withoutExe(processOf(source)) || source.name;
}

/** The sender's run record when it belongs to this source. */
export function runRecord(record: CalibrationState | null, source: SourceConfig): CalibrationState | null {
  return record?.tag === source.id ? record : null;
}

export function measuredOffset(record: CalibrationState | null): number | null {
  return record?.phase === 'done' ? record.offset_ms : null;
}
