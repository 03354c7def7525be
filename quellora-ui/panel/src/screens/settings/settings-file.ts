// The exported settings file: this computer's sources, base audio delay and
// panel language. It is built from these fields only, so nothing secret (OBS
// password, phone token, pair keys) can reach it.
import type { NodeInfo, SourceConfig } from '../../conn/records';
import type { Lang } from '../../text/texts';

export const FORMAT = 'quellora-settings';
export const VERSION = 1;

export interface ExportInput {
  info: NodeInfo | null;
  configs: readonly SourceConfig[];
  language: Lang;
  now: Date;
}

export function exportName(now: Date): string {
  return `quellora-${now.toISOString().slice(0, 10)}.json`;
}

export function exportText({ info, configs, language, now }: ExportInput): string {
  const file = {
    format: FORMAT,
    version: VERSION,
    exported_at: now.toISOString(),
    from_pc: info?.name ?? '',
    language,
    audio_buffer_ms: info?.audio_buffer_ms ?? null,
    sources: configs,
  };
  return JSON.stringify(file, null, 2);
}

export interface Imported {
  /** The entries that look like sources, unchanged and in file order. */
  sources: Record<string, unknown>[];
  audioBufferMs: number | null;
  language: Lang | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The file's content, or null when it is no export of ours. Any version is read like version 1. */
export function readImport(text: string): Imported | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || value.format !== FORMAT || !Array.isArray(value.sources)) return null;
  const sources = value.sources.filter(
    (s): s is Record<string, unknown> =>
      isObject(s) &&
      typeof s.id === 'string' &&
      typeof s.name === 'string' &&
      typeof s.from === 'string' &&
      isObject(s.kind),
  );
  const buffer = value.audio_buffer_ms;
  const language = value.language;
  return {
    sources,
    audioBufferMs: typeof buffer === 'number' && Number.isFinite(buffer) ? buffer : null,
    language: language === 'en' || language === 'id' ? language : null,
  };
}

/** The OBS port field as a port, or null (the stored port stays) when it is no whole number from 1 to 65535. */
export function obsPort(field: string): number | null {
  const text = field.trim();
  if (!/^[0-9]+$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

/** A phone address as shown: without its fragment, which carries the phone token. */
export function shownPhoneUrl(url: string): string {
  const hash = url.indexOf('#');
  return hash < 0 ? url : url.slice(0, hash);
}

/** The QR code the node drew, as a picture address: an image cannot run what the SVG text might hold. */
export function qrImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}
