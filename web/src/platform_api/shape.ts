// Checking a platform answer's shape before anything of it is used. The
// platform is outside input: a field of another type than the page expects
// must never reach a view (a list that is a text, an item that is null), so
// each answer has a reader that checks every field it hands on, and an answer
// of the wrong shape is no data, with one log line naming the field.

import { isRecord } from "../lib/values";

/** Thrown by the field readers below; `readAnswer` turns it into no data. */
export class WrongShape extends Error {}

function wrong(path: string, expected: string): never {
  throw new WrongShape(`${path} is not ${expected}`);
}

/** A record (an object that is not a list). */
export function record(value: unknown, path: string): Record<string, unknown> {
  return isRecord(value) ? value : wrong(path, "an object");
}

export function list(value: unknown, path: string): unknown[] {
  return Array.isArray(value) ? value : wrong(path, "a list");
}

export function text(value: unknown, path: string): string {
  return typeof value === "string" ? value : wrong(path, "a text");
}

/** A finite number (JSON's 1e400 parses as Infinity). */
export function number(value: unknown, path: string): number {
  return typeof value === "number" && Number.isFinite(value) ? value : wrong(path, "a number");
}

export function flag(value: unknown, path: string): boolean {
  return typeof value === "boolean" ? value : wrong(path, "true or false");
}

/** Absent (or null, as servers write "none") gives undefined; any other value must pass `read`. */
export function optional<T>(value: unknown, path: string, read: (value: unknown, path: string) => T): T | undefined {
  return value === undefined || value === null ? undefined : read(value, path);
}

/**
 * The answer as `read` makes it, or null when its shape is wrong; the field at
 * fault is logged under `tag` (for example "[Changelog] fetch error:").
 */
export function readAnswer<T>(tag: string, answer: unknown, read: (answer: unknown) => T): T | null {
  try {
    return read(answer);
  } catch (error) {
    if (!(error instanceof WrongShape)) throw error;
    console.error(tag, `unexpected answer: ${error.message}`);
    return null;
  }
}

/** The log line of a reader that keeps its own (lenient) rules and found no data in an answer. */
export function logNoData(tag: string, what: string): void {
  console.error(tag, `unexpected answer: no ${what} in it`);
}
