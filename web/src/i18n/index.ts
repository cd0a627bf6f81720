// The page's texts in Chinese and English. Views get `t` from `useT()`, which
// follows the `locale` setting, so a change of language re-renders them.

import { useSettings } from "../stores/settings";
import { en } from "./en";
import { translate, type Dictionaries } from "./lookup";
import type { TranslationKey, TranslationValues } from "./types";
import { zh } from "./zh";

export type { TranslationKey, TranslationValues } from "./types";

export const dictionaries: Dictionaries = { en, zh };

export type Translate = (key: TranslationKey, values?: TranslationValues) => string;

/** The first language before the settings are read: the browser's, reduced to zh or en. */
export function browserLanguage(): string {
  const language = globalThis.navigator?.language ?? "";
  return language.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function translator(language: string): Translate {
  return (key, values) => translate(dictionaries, language, key, values);
}

const cache = new Map<string, Translate>();

function cachedTranslator(language: string): Translate {
  let t = cache.get(language);
  if (!t) {
    t = translator(language);
    cache.set(language, t);
  }
  return t;
}

/** The lookup in the current language; re-renders the caller when `locale` changes. */
export function useT(): Translate {
  const locale = useSettings((s) => s.locale);
  return cachedTranslator(locale || browserLanguage());
}

/** The language for the document's `lang` attribute (screen readers, fonts). */
export function documentLanguage(locale: string): string {
  if (locale.startsWith("zh")) return "zh-CN";
  return locale || FALLBACK_LANGUAGE_TAG;
}

const FALLBACK_LANGUAGE_TAG = "en";
