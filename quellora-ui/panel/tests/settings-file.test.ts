import { describe, expect, it } from 'vitest';
import { clock } from '../src/screens/obs-bar/clock';
import { exportName, exportText, obsPort, readImport, shownPhoneUrl } from '../src/screens/settings/settings-file';
import { source } from './records';

const now = new Date('2025-01-31T09:15:02.123Z');
const info = { id: 'studio', name: 'Studio', os: 'macos', version: '1', protocol: 3, can_send: true, decoders: [], audio_buffer_ms: 140 };

describe('settings file', () => {
  it('is written with its keys in order, two-space indents and no line end after the brace', () => {
    const text = exportText({ info: info as never, configs: [source('a')], language: 'id', now });
    expect(Object.keys(JSON.parse(text))).toEqual(['format', 'version', 'exported_at', 'from_pc', 'language', 'audio_buffer_ms', 'sources']);
    expect(text.startsWith('{\n  "format": "quellora-settings",\n  "version": 1,\n  "exported_at": "2025-01-31T09:15:02.123Z",')).toBe(true);
    expect(text.endsWith('}')).toBe(true);
    expect(JSON.parse(text)).toMatchObject({ from_pc: 'Studio', language: 'id', audio_buffer_ms: 140, sources: [source('a')] });
  });

  it('names the core and its delay as unknown before its info', () => {
    const file = JSON.parse(exportText({ info: null, configs: [], language: 'en', now }));
    expect([file.from_pc, file.audio_buffer_ms, file.sources]).toEqual(['', null, []]);
  });

  it('suggests a name with the UTC date', () => {
    expect(exportName(new Date('2025-12-31T23:59:59.999Z'))).toBe('quellora-2025-12-31.json');
    expect(exportName(now)).toBe('quellora-2025-01-31.json');
  });

  it('is read back: the entries that look like sources, the delay and the language', () => {
    const { from: _from, ...fromless } = source('c');
    const text = JSON.stringify({
      format: 'quellora-settings',
      version: 2,
      audio_buffer_ms: 200,
      language: 'id',
      sources: [source('a'), fromless, source('b'), 'junk', { ...source('d'), kind: 'app' }],
    });
    expect(readImport(text)).toEqual({ sources: [source('a'), source('b')], audioBufferMs: 200, language: 'id' });
  });

  it.each([
    ['text that is not JSON', 'quellora'],
    ['a JSON array', '[]'],
    ['another format', '{"format":"other","sources":[]}'],
    ['sources that are no list', '{"format":"quellora-settings","sources":{}}'],
    ['null', 'null'],
  ])('refuses %s', (_name, text) => {
    expect(readImport(text)).toBeNull();
  });

  it('ignores a delay that is no number and a language it does not know', () => {
    const text = '{"format":"quellora-settings","sources":[],"audio_buffer_ms":"200","language":"de"}';
    expect(readImport(text)).toEqual({ sources: [], audioBufferMs: null, language: null });
  });
});

describe('settings fields', () => {
  it.each([
    ['4455', 4455],
    [' 80 ', 80],
    ['65535', 65535],
    ['70000', null],
    ['12.5', null],
    ['0', null],
    ['', null],
    ['-1', null],
    ['1e3', null],
  ])('the OBS port field %j gives %s', (field, port) => {
    expect(obsPort(field)).toBe(port);
  });

  it('shows phone addresses without the token fragment', () => {
    expect(shownPhoneUrl('http://192.168.1.5:47800/remote#k=secret')).toBe('http://192.168.1.5:47800/remote');
    expect(shownPhoneUrl('http://10.0.0.1:47800/remote')).toBe('http://10.0.0.1:47800/remote');
  });
});

describe('OBS clocks', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [3_599_000, '59:59'],
    [3_600_000, '1:00:00'],
    [(3600 + 2 * 60 + 5) * 1000 + 400, '1:02:05'],
    [36_000_000 + 1000, '10:00:01'],
  ])('%s ms is %s', (ms, text) => {
    expect(clock(ms)).toBe(text);
  });
});
