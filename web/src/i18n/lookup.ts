// The translation lookup: a dotted key in the current language, falling back
// through the language's parts to English, with placeholders filled in.

import type { TranslationValues } from "./types";

export type Dictionaries = Record<string, unknown>;

export const FALLBACK_LANGUAGE = "en";

/** "zh-Hans-CN" -> ["zh-Hans-CN", "zh-Hans", "zh"]. */
function languageParts(language: string): string[] {
  const parts = language.split("-");
  const out = [language];
  if (parts.length >= 3) out.push(parts.slice(0, 2).join("-"));
  if (parts.length >= 2) out.push(parts[0]);
  return out;
}

/** Candidate languages in order, each once. */
export function candidates(language: string): string[] {
  const out: string[] = [];
  for (const l of [...languageParts(language), ...languageParts(FALLBACK_LANGUAGE)]) {
    if (!out.includes(l)) out.push(l);
  }
  return out;
}

function find(dictionary: unknown, key: string): string | undefined {
  let node = dictionary;
  for (const part of key.split(".")) {
    if (typeof node !== "object" || node === null || !Object.hasOwn(node, part)) return undefined;
    node = (node as Record<string, unknown>)[part];
  }
  return typeof node === "string" ? node : undefined;
}

// "{{name}}" or "%{name}"; single-brace markers ("{path}") are left alone.
const PLACEHOLDER = /\{\{([^{}]*)\}\}|%\{([^{}]*)\}/g;

/**
 * Fills the placeholders in one pass. A value is inserted as it is: "$&" or
 * "$1" in a value mean nothing special.
 */
export function interpolate(text: string, values: TranslationValues | undefined): string {
  return text.replace(PLACEHOLDER, (written: string, a?: string, b?: string) => {
    const name = (a ?? b ?? "").trim();
    if (values && Object.hasOwn(values, name)) return String(values[name]);
    return `[missing "${written}" value]`;
  });
}

export function translate(
  dictionaries: Dictionaries,
  language: string,
  key: string,
  values?: TranslationValues,
): string {
  for (const candidate of candidates(language)) {
    const text = find(dictionaries[candidate], key);
    if (text !== undefined) return interpolate(text, values);
  }
  return `[missing "${language}.${key}" translation]`;
}
