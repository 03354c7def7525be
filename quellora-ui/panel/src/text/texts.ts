// Text lookup in the current language, and the language choice itself.
import { signal } from '@preact/signals';
import { en, id, type TextKey } from './catalogue';

export type { TextKey } from './catalogue';
export type Lang = 'en' | 'id';
export type TextValues = Record<string, string | number>;

export const PanelTexts: Record<Lang, Record<TextKey, string>> = { en, id };

const STORAGE_KEY = 'quellora.lang';

/** The stored choice: Indonesian only when exactly "id" was stored. */
export function storedLanguage(storage: () => Storage | undefined = () => globalThis.localStorage): Lang {
  try {
    return storage()?.getItem(STORAGE_KEY) === 'id' ? 'id' : 'en';
  } catch {
    return 'en';
  }
}

export const lang = signal<Lang>(storedLanguage());

export function setLanguage(next: Lang, storage: () => Storage | undefined = () => globalThis.localStorage): void {
  lang.value = next;
  try {
    storage()?.setItem(STORAGE_KEY, next);
  } catch {
    // The choice still holds for this page.
  }
}

/** Fills each {name} that `values` has; other placeholders stay as written. */
export function fill(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

export function textIn(language: Lang, key: TextKey, values?: TextValues): string {
  return fill(PanelTexts[language][key], values);
}

/** A text in the current language; components that call it follow language changes. */
export function t(key: TextKey, values?: TextValues): string {
  return textIn(lang.value, key, values);
}
