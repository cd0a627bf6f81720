// The page's texts in Chinese and English. Views get `t` from `useT()`, which
// follows the `locale` setting, so a change of language re-renders them.
// Each language is a chunk of its own: the page loads the one it shows before
// its first render, and another one when the user switches to it.

import { useSyncExternalStore } from "react";
import { useSettings } from "../stores/settings";
import { translate, type Dictionaries } from "./lookup";
import type { Dictionary, TranslationKey, TranslationValues } from "./types";

export type { TranslationKey, TranslationValues } from "./types";

/** The dictionaries loaded so far, by language ("en", "zh"). */
export const dictionaries: Dictionaries = {};

export type Translate = (key: TranslationKey, values?: TranslationValues) => string;

/** The first language before the settings are read: the browser's, reduced to zh or en. */
export function browserLanguage(): string {
  const language = globalThis.navigator?.language ?? "";
  return language.toLowerCase().startsWith("zh") ? "zh" : "en";
}

/** The dictionary that serves a language: Chinese for every "zh..." tag, else English. */
function dictionaryOf(language: string): "zh" | "en" {
  return language.toLowerCase().startsWith("zh") ? "zh" : "en";
}

const imports: Record<"zh" | "en", () => Promise<Dictionary>> = {
  zh: () => import("./zh").then((m) => m.zh),
  en: () => import("./en").then((m) => m.en),
};

const loading = new Map<string, Promise<void>>();
const listeners = new Set<() => void>();
let version = 0;

/** Loads the dictionary of a language (once); views re-render when it arrives. */
export function loadLanguage(language: string): Promise<void> {
  const name = dictionaryOf(language);
  let pending = loading.get(name);
  if (!pending) {
    pending = imports[name]().then((dictionary) => {
      dictionaries[name] = dictionary;
      version += 1;
      cache.clear();
      listeners.forEach((listener) => listener());
    });
    // A failed load may be tried again by the next caller.
    pending.catch(() => loading.delete(name));
    loading.set(name, pending);
  }
  return pending;
}

/** The language whose texts show now: the asked one once loaded, until then one that is. */
function shownLanguage(language: string): string {
  if (dictionaries[dictionaryOf(language)]) return language;
  const other = Object.keys(dictionaries)[0];
  return other ?? language;
}

export function translator(language: string): Translate {
  return (key, values) => translate(dictionaries, shownLanguage(language), key, values);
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

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** The lookup in the current language; re-renders the caller when `locale` changes. */
export function useT(): Translate {
  const locale = useSettings((s) => s.locale);
  useSyncExternalStore(subscribe, () => version);
  const language = locale || browserLanguage();
  if (!dictionaries[dictionaryOf(language)]) void loadLanguage(language).catch(() => {});
  return cachedTranslator(shownLanguage(language));
}

/** The language the page starts in: the stored locale, else the browser's. */
export function startLanguage(): string {
  return useSettings.getState().locale || browserLanguage();
}

/** The language for the document's `lang` attribute (screen readers, fonts). */
export function documentLanguage(locale: string): string {
  if (locale.startsWith("zh")) return "zh-CN";
  return locale || FALLBACK_LANGUAGE_TAG;
}

const FALLBACK_LANGUAGE_TAG = "en";
