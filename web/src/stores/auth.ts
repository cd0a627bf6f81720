// AuthStore: the logged-in account, kept across restarts until logout.

import { create } from "zustand";
import { persist } from "zustand/middleware";
import { pageStorage, type KeyValueStorage } from "../lib/storage";
import { isRecord } from "../lib/values";
import { saneMillis } from "../lib/time";
import { recordStorage } from "./persist_storage";
import { useSettings } from "./settings";

export const AUTH_KEY = "quorvik-auth";
export const AUTH_VERSION = 0;

export interface AuthState {
  userId: string;
  phone: string;
  authToken: string;
  isLoggedIn: boolean;
  createdAt: number | null;
  plan: string;
  planExpires: unknown;
  planTier: string | null;
  isByok: boolean;
}

/** What `login` takes: the platform's account answer, the plan already mapped. */
export interface LoginRecord {
  userId: string;
  phone?: string;
  token: string;
  createdAt?: number | null;
  plan?: string;
  planExpires?: unknown;
  planTier?: string | null;
  isByok?: boolean;
}

export interface AuthActions {
  /**
   * False (and nothing changes) for a record without a user id or token.
   * The settings move to the user's own copy first, then `prepare` runs (the
   * login flow places its server pick there), then the login is set: nothing
   * that follows the login sees it beside the last user's settings.
   */
  login(record: LoginRecord, prepare?: () => void): boolean;
  logout(): void;
  setPlan(plan: string, planExpires: unknown, isByok: boolean, planTier?: string | null): void;
}

export function loggedOut(): AuthState {
  return {
    userId: "",
    phone: "",
    authToken: "",
    isLoggedIn: false,
    createdAt: null,
    plan: "free",
    planExpires: null,
    planTier: null,
    isByok: false,
  };
}

/** The stored fields that have their expected types; a login needs an id and a token. */
export function typedAuthFields(stored: unknown): Partial<AuthState> {
  if (!isRecord(stored)) return {};
  const out: Partial<AuthState> = {};
  if (typeof stored.userId === "string") out.userId = stored.userId;
  if (typeof stored.phone === "string") out.phone = stored.phone;
  if (typeof stored.authToken === "string") out.authToken = stored.authToken;
  if (typeof stored.isLoggedIn === "boolean") out.isLoggedIn = stored.isLoggedIn;
  const createdAt = saneMillis(stored.createdAt);
  if (createdAt !== null) out.createdAt = createdAt;
  if (typeof stored.plan === "string") out.plan = stored.plan;
  if (stored.planExpires !== undefined) out.planExpires = stored.planExpires;
  if (typeof stored.planTier === "string") out.planTier = stored.planTier;
  if (typeof stored.isByok === "boolean") out.isByok = stored.isByok;
  // A login record without its id or token cannot be used: start logged out.
  if (out.isLoggedIn && (!out.userId || !out.authToken)) return {};
  return out;
}

function fieldsOf(state: AuthState & AuthActions): AuthState {
  return {
    userId: state.userId,
    phone: state.phone,
    authToken: state.authToken,
    isLoggedIn: state.isLoggedIn,
    createdAt: state.createdAt,
    plan: state.plan,
    planExpires: state.planExpires,
    planTier: state.planTier,
    isByok: state.isByok,
  };
}

export interface AuthDependencies {
  storage: () => KeyValueStorage;
  /** The settings store's `switchUser`. */
  switchUser: (userId: string) => void;
}

export function createAuthStore(deps: AuthDependencies) {
  return create<AuthState & AuthActions>()(
    persist(
      (set) => ({
        ...loggedOut(),
        login(record, prepare) {
          if (!record.userId || !record.token) return false;
          deps.switchUser(record.userId);
          prepare?.();
          set({
            userId: record.userId,
            phone: record.phone ?? "",
            authToken: record.token,
            isLoggedIn: true,
            createdAt: record.createdAt ?? null,
            plan: record.plan ?? "free",
            planExpires: record.planExpires ?? null,
            planTier: record.planTier ?? null,
            isByok: record.isByok ?? false,
          });
          return true;
        },
        logout() {
          set(loggedOut());
          deps.switchUser("");
        },
        setPlan(plan, planExpires, isByok, planTier) {
          set((s) => ({
            plan,
            planExpires,
            isByok,
            planTier: plan === "free" ? null : (planTier ?? s.planTier),
          }));
        },
      }),
      {
        name: AUTH_KEY,
        version: AUTH_VERSION,
        // A record of another version is not loaded.
        storage: recordStorage<AuthState>(deps.storage, {
          adapt: (record) => (record.version === AUTH_VERSION ? record : null),
        }),
        partialize: (state) => fieldsOf(state),
        merge: (stored, current) => ({ ...current, ...typedAuthFields(stored) }),
      },
    ),
  );
}

export type AuthStore = ReturnType<typeof createAuthStore>;

export const useAuth = createAuthStore({
  storage: pageStorage,
  switchUser: (userId) => useSettings.getState().switchUser(userId),
});
