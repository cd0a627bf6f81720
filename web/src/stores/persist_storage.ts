// The storage under the persisted stores: the {"state": …, "version": N}
// records of zustand's persist, read so that a broken item never throws and
// never gets overwritten before it is kept aside.

import type { PersistStorage, StorageValue } from "zustand/middleware";
import { readJson, removeKey, writeJson, type KeyValueStorage } from "../lib/storage";
import { isRecord } from "../lib/values";

export interface RecordStorageOptions {
  /**
   * Called with a readable record before the store sees it; may return another
   * record (or null: not loaded).
   */
  adapt?: (record: StorageValue<unknown>) => StorageValue<unknown> | null;
}

export function recordStorage<S>(
  storage: () => KeyValueStorage,
  options: RecordStorageOptions = {},
): PersistStorage<S> {
  return {
    getItem(name) {
      const read = readJson(storage(), name);
      if (read.kind !== "ok") return null;
      const value = read.value;
      if (!isRecord(value)) return null;
      let record: StorageValue<unknown> = {
        state: value.state,
        version: typeof value.version === "number" ? value.version : undefined,
      };
      if (options.adapt) {
        const adapted = options.adapt(record);
        if (!adapted) return null;
        record = adapted;
      }
      return record as StorageValue<S>;
    },
    setItem(name, value) {
      // A failed write is not reported: the fields in memory stay as set.
      const outcome = writeJson(storage(), name, value);
      if (!outcome.ok) console.warn(`[Storage] cannot write ${name}: ${outcome.error}`);
    },
    removeItem(name) {
      removeKey(storage(), name);
    },
  };
}
