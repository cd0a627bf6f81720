import type { en } from "./en";

type Widen<T> = { [K in keyof T]: T[K] extends string ? string : Widen<T[K]> };

/** The shape every dictionary has: en.ts's sections and keys, any texts. */
export type Dictionary = Widen<typeof en>;

type Join<A extends string, B extends string> = `${A}.${B}`;

/** Every dotted key: "settings.login", "chat.send", ... */
export type TranslationKey = {
  [S in keyof Dictionary & string]: Join<S, keyof Dictionary[S] & string>;
}[keyof Dictionary & string];

export type TranslationValues = Record<string, string | number>;
