// The page's storage: the web view's localStorage behind a small interface, so
// stores can be tested with a fake and a broken or full storage never throws
// into the caller.

/** What the page needs of localStorage. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

/** A storage in memory: for tests, and when the web view offers none. */
export class MemoryStorage implements KeyValueStorage {
  private readonly items = new Map<string, string>();
  /** When set, a write that would take the total past it throws as a full storage does. */
  quota: number | null = null;

  get length(): number {
    return this.items.size;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.quota !== null) {
      let used = 0;
      for (const [k, v] of this.items) if (k !== key) used += k.length + v.length;
      if (used + key.length + value.length > this.quota) {
        throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      }
    }
    this.items.set(key, String(value));
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  clear(): void {
    this.items.clear();
  }
}

let fallback: MemoryStorage | null = null;

/** The web view's localStorage, or a page-lifetime memory store when it cannot be had. */
export function pageStorage(): KeyValueStorage {
  try {
    const storage = globalThis.localStorage;
    if (storage) return storage;
  } catch {
    // Access itself throws when storage is disabled.
  }
  fallback ??= new MemoryStorage();
  return fallback;
}

export type JsonRead =
  | { kind: "missing" }
  | { kind: "ok"; value: unknown }
  /** The value was not JSON; it now lives under `movedTo`, the key is free. */
  | { kind: "corrupt"; movedTo: string | null };

/** The key a corrupt value of `key` is kept under. */
export function corruptKey(key: string, now: number = Date.now()): string {
  return `${key}.corrupt-${now}`;
}

/**
 * Reads and parses `key`. A value that is not JSON is moved aside (kept under
 * its own key, so nothing is lost when the caller later writes a fresh value)
 * and reported as corrupt.
 */
export function readJson(storage: KeyValueStorage, key: string): JsonRead {
  let raw: string | null;
  try {
    raw = storage.getItem(key);
  } catch {
    return { kind: "missing" };
  }
  if (raw === null) return { kind: "missing" };
  try {
    return { kind: "ok", value: JSON.parse(raw) };
  } catch {
    return { kind: "corrupt", movedTo: moveAside(storage, key, raw) };
  }
}

/**
 * Reads a JSON array under `key`; a value that is not one (not JSON, or JSON
 * of another kind) is moved aside like a corrupt value and reads as empty.
 */
export function readJsonArray(storage: KeyValueStorage, key: string): unknown[] {
  const read = readJson(storage, key);
  if (read.kind !== "ok") return [];
  if (Array.isArray(read.value)) return read.value;
  try {
    const raw = storage.getItem(key);
    if (raw !== null) moveAside(storage, key, raw);
  } catch {
    // Unreadable now: it is read (and judged) again next time.
  }
  return [];
}

function moveAside(storage: KeyValueStorage, key: string, raw: string): string | null {
  const target = corruptKey(key);
  try {
    storage.setItem(target, raw);
  } catch {
    // No room for a copy: leave the value where it is rather than lose it.
    return null;
  }
  try {
    storage.removeItem(key);
  } catch {
    // Both copies stay; the caller's next write replaces the original.
  }
  console.warn(`[Storage] ${key} held an unreadable value; kept as ${target}`);
  return target;
}

export function isQuotaError(error: unknown): boolean {
  if (!(error instanceof DOMException)) return false;
  return (
    error.name === "QuotaExceededError" ||
    error.name === "NS_ERROR_DOM_QUOTA_REACHED" ||
    error.code === 22 ||
    error.code === 1014
  );
}

export type WriteOutcome = { ok: true } | { ok: false; full: boolean; error: string };

/** Writes `value` as JSON under `key`; never throws. */
export function writeJson(storage: KeyValueStorage, key: string, value: unknown): WriteOutcome {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch (e) {
    return { ok: false, full: false, error: String(e) };
  }
  return writeText(storage, key, text);
}

export function writeText(storage: KeyValueStorage, key: string, text: string): WriteOutcome {
  try {
    storage.setItem(key, text);
    return { ok: true };
  } catch (e) {
    return { ok: false, full: isQuotaError(e), error: e instanceof Error ? e.message : String(e) };
  }
}

export function removeKey(storage: KeyValueStorage, key: string): void {
  try {
    storage.removeItem(key);
  } catch {
    // Nothing to do: a key that cannot be removed is read again next time.
  }
}
