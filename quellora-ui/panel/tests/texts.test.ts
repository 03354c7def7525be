import { afterEach, describe, expect, it } from 'vitest';
import { en, id } from '../src/text/catalogue';
import { fill, lang, setLanguage, storedLanguage, t, textIn } from '../src/text/texts';

const placeholders = (s: string) => [...new Set(s.match(/\{[A-Za-z0-9_]+\}/g) ?? [])].sort();

describe('catalogue', () => {
  it('has the same keys in the same order in both languages', () => {
    expect(Object.keys(id)).toEqual(Object.keys(en));
    expect(Object.keys(en)).toHaveLength(303);
  });

  it('has the groups with their sizes', () => {
    const groups: Record<string, number> = {};
    for (const key of Object.keys(en)) {
      const group = key.split('.')[0]!;
      groups[group] = (groups[group] ?? 0) + 1;
    }
    expect(groups).toEqual({
      app: 6, pc: 18, list: 17, fps: 41, state: 4, desc: 6, out: 4, stat: 10, pb: 12, obs: 10,
      set: 44, cal: 18, health: 8, sync: 7, dlg: 55, problem: 11, routes: 11, tray: 3, pair: 18,
    });
  });

  it('gives every text the same placeholders in both languages, and none empty', () => {
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect(placeholders(id[key]), key).toEqual(placeholders(en[key]));
      expect(en[key].trim(), key).not.toBe('');
      expect(id[key].trim(), key).not.toBe('');
    }
  });
});

describe('lookup', () => {
  afterEach(() => {
    lang.value = 'en';
  });

  it('fills named values and leaves unknown placeholders as written', () => {
    expect(fill('{a} and {b} and {a}', { a: 1 })).toBe('1 and {b} and 1');
    expect(textIn('en', 'app.notConnected')).toBe('not connected to {url}');
    expect(textIn('id', 'app.notConnected', { url: 'ws://10.0.0.2:47800' })).toBe('belum tersambung ke ws://10.0.0.2:47800');
  });

  it('fills a name that appears twice in both places', () => {
    expect(textIn('en', 'pair.incomingBody', { name: 'Studio' })).toBe(
      'Studio wants to pair with this PC. Type this PIN on Studio:',
    );
  });

  it('writes zero sources as a number with the plural word', () => {
    expect(textIn('en', 'pc.sourcesN', { n: 0 })).toBe('0 sources');
    expect(textIn('id', 'pc.sourcesN', { n: 0 })).toBe('0 sumber');
  });

  it('follows the current language', () => {
    expect(t('tray.quit')).toBe('Quit Quellora');
    lang.value = 'id';
    expect(t('tray.quit')).toBe('Keluar dari Quellora');
  });
});

describe('language choice', () => {
  const storage = (stored: string | null, fail = false) => {
    const writes: string[] = [];
    const s = {
      getItem: () => {
        if (fail) throw new Error('no storage');
        return stored;
      },
      setItem: (_k: string, v: string) => {
        if (fail) throw new Error('no storage');
        writes.push(v);
      },
    } as unknown as Storage;
    return { get: () => s, writes };
  };

  it.each([
    ['id', 'id'],
    ['ID', 'en'],
    ['en', 'en'],
    [null, 'en'],
  ])('a stored %s starts in %s', (stored, want) => {
    expect(storedLanguage(storage(stored).get)).toBe(want);
  });

  it('starts in English when storage cannot be read', () => {
    expect(storedLanguage(storage('id', true).get)).toBe('en');
    expect(storedLanguage(() => undefined)).toBe('en');
  });

  it('stores the choice and keeps it when storage fails', () => {
    const ok = storage(null);
    setLanguage('id', ok.get);
    expect(ok.writes).toEqual(['id']);
    expect(lang.value).toBe('id');
    setLanguage('en', storage(null, true).get);
    expect(lang.value).toBe('en');
  });
});
