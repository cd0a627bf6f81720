// SettingsStore: the user's settings, one stored copy per logged-in user plus
// one for nobody logged in.

import { create } from "zustand";
import { persist } from "zustand/middleware";
import { pageStorage, readJson, removeKey, writeText, type KeyValueStorage } from "../lib/storage";
import { isRecord } from "../lib/values";
import { configuredServerUrl } from "../platform_api/address";
import { recordStorage } from "./persist_storage";
import {
  defaultSettings,
  keptOf,
  migrateSettings,
  SETTINGS_KEY,
  SETTINGS_VERSION,
  settingsKey,
  typedFields,
  type KeptSettings,
  type SettingsFields,
} from "./settings_fields";

export { LOCAL_GATEWAY_URL, SETTINGS_KEY, SETTINGS_VERSION, settingsKey } from "./settings_fields";
export type { KeptSettings, SettingsFields } from "./settings_fields";

type Setters = {
  [K in keyof SettingsFields as `set${Capitalize<K & string>}`]: (value: SettingsFields[K]) => void;
};

export interface SettingsActions extends Setters {
  setHostedQuota(used: number, total: number): void;
  /** What a logout resets: the hosted instance's state and whether the local agents are installed. */
  resetForLogout(): void;
  /** Moves the store to the copy of `userId` ("" = nobody logged in). */
  switchUser(userId: string): void;
}

export type SettingsState = SettingsFields & SettingsActions;

function settersFor(set: (partial: Partial<SettingsFields>) => void): Setters {
  const setters: Record<string, (value: unknown) => void> = {};
  for (const field of Object.keys(defaultSettings())) {
    const name = "set" + field[0].toUpperCase() + field.slice(1);
    setters[name] = (value) => set({ [field]: value } as Partial<SettingsFields>);
  }
  return setters as unknown as Setters;
}

function defaultsKeepingLanguage(current: SettingsFields): SettingsFields {
  return { ...defaultSettings(), locale: current.locale };
}

/** A settings store over `storage` (the page's localStorage; a fake in tests). */
export function createSettingsStore(storage: () => KeyValueStorage) {
  // The address the server pick stored. A copy the store moves to later may
  // name another (the defaults after a logout name the plain one, an older
  // release's copy its own), and passwords and tokens go to this address only.
  let picked: string | null = null;

  /** The address in force for this run: the one given to the program, else the picked one, else the copy's own. */
  function withAddressInForce<T extends { serverUrl: string }>(fields: T): T {
    const url = configuredServerUrl() ?? picked;
    return url ? { ...fields, serverUrl: url } : fields;
  }

  const store = create<SettingsState>()(
    persist(
      (set, get) => ({
        ...withAddressInForce(defaultSettings()),
        ...settersFor(set),
        // Only the server pick sets the address: from then on it is the one in force.
        setServerUrl: (url) => {
          picked = url;
          if (get().serverUrl !== url) set({ serverUrl: url });
        },
        setHostedQuota: (used, total) => set({ hostedQuotaUsed: used, hostedQuotaTotal: total }),
        resetForLogout: () =>
          set({
            hostedActivated: false,
            hostedQuotaUsed: 0,
            hostedQuotaTotal: 0,
            hostedInstanceStatus: "",
            localOpenclawInstalled: false,
            localAgentInstalled: false,
          }),
        switchUser: (userId) => switchUser(userId, get()),
      }),
      {
        name: SETTINGS_KEY,
        version: SETTINGS_VERSION,
        storage: recordStorage<KeptSettings>(storage, {
          adapt(record) {
            // A newer release's record: read it as well as this release can,
            // but do not write it back (that would lose what it added).
            if (typeof record.version === "number" && record.version > SETTINGS_VERSION) {
              return { state: migrateSettings(record.state, record.version), version: SETTINGS_VERSION };
            }
            return record;
          },
        }),
        partialize: (state) => keptOf(state),
        migrate: (state, version) => migrateSettings(state, version) as unknown as KeptSettings,
        merge: (stored, current) => withAddressInForce({ ...current, ...typedFields(stored) }),
      },
    ),
  );

  function switchUser(userId: string, current: SettingsFields): void {
    const items = storage();
    const target = settingsKey(userId);
    const read = readJson(items, target);
    if (read.kind === "ok") {
      const value = read.value;
      let stored = isRecord(value) && isRecord(value.state) ? value.state : value;
      // A copy an older release wrote is brought up to date as the one
      // loaded at start is (its address, its agent fields).
      if (isRecord(value) && typeof value.version === "number" && value.version !== SETTINGS_VERSION) {
        stored = migrateSettings(stored, value.version);
      }
      // The key first: the fields set below are written under this user's
      // key only, never over the previous user's copy.
      store.persist.setOptions({ name: target });
      store.setState(withAddressInForce({ ...defaultsKeepingLanguage(current), ...typedFields(stored) }));
      return;
    }
    if (read.kind === "corrupt") {
      // The user's copy is kept aside; the store goes on with the fields it has
      // (never with the last user's, when logging out).
      store.persist.setOptions({ name: target });
      if (userId === "") store.setState(withAddressInForce(defaultsKeepingLanguage(current)));
      return;
    }
    if (userId !== "") {
      // A user's first login takes over the settings made while logged out.
      let raw: string | null;
      try {
        raw = items.getItem(SETTINGS_KEY);
      } catch {
        raw = null;
      }
      const taken = raw !== null && writeText(items, target, raw).ok;
      if (taken) removeKey(items, SETTINGS_KEY);
      store.persist.setOptions({ name: target });
      // Without a logged-out copy the user's own copy starts from the fields in use.
      if (!taken) store.setState({});
      return;
    }
    // Logged out with no logged-out copy: nothing of the last user stays in
    // memory for the next one (only the language).
    store.persist.setOptions({ name: target });
    store.setState(withAddressInForce(defaultsKeepingLanguage(current)));
  }

  return store;
}

export type SettingsStore = ReturnType<typeof createSettingsStore>;

export const useSettings = createSettingsStore(pageStorage);

/** The key the store currently writes under. */
export function currentSettingsKey(store: SettingsStore = useSettings): string {
  return store.persist.getOptions().name ?? SETTINGS_KEY;
}
