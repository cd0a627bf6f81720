// ChangelogStore: which version notice is pending, from the platform's
// changelog API. Kept in memory only.

import { create } from "zustand";
import {
  ackChangelog,
  fetchChangelog,
  type ChangelogAction,
  type ChangelogMode,
  type ChangelogResponse,
  type VersionEntry,
} from "../platform_api/changelog";
import type { FetchText } from "../platform_api/client";

/** Refreshes without force come at most this often. */
export const REFRESH_INTERVAL_MS = 300_000;

export interface RefreshRequest {
  serverUrl: string;
  token: string;
  currentVersion: string;
  force?: boolean;
}

export interface AckArgs {
  serverUrl: string;
  token: string;
  version: string;
  mode: ChangelogMode;
  action?: ChangelogAction;
  currentVersion: string;
}

export interface ChangelogState {
  response: ChangelogResponse | null;
  /** Time of the last successful fetch, ms since 1970. */
  lastFetchAt: number;
  pendingPre: VersionEntry | null;
  pendingPost: VersionEntry | null;
  hasUnseen: boolean;
}

export interface ChangelogActions {
  refresh(request: RefreshRequest): Promise<void>;
  ack(args: AckArgs): Promise<boolean>;
  clearLocalPending(): void;
  /** Back to the initial state (tests, logout). */
  reset(): void;
}

/** The clocks and transport the store uses; tests put their own. */
export const changelogDeps: { now: () => number; monotonic: () => number; fetchText?: FetchText } = {
  now: () => Date.now(),
  // The throttle must not follow changes of the wall clock.
  monotonic: () => performance.now(),
};

function nothingPending(): ChangelogState {
  return { response: null, lastFetchAt: 0, pendingPre: null, pendingPost: null, hasUnseen: false };
}

export const useChangelog = create<ChangelogState & ChangelogActions>()((set, get) => {
  // Monotonic time of the last successful fetch (null: none yet), and the fetch
  // in flight: a refresh at start and one on focus share one request.
  let lastFetchMonotonic: number | null = null;
  let inFlight: Promise<void> | null = null;
  // Bumped by a reset: an answer asked for before it (the last user's) is dropped.
  let generation = 0;

  return {
    ...nothingPending(),

    refresh(request) {
      if (inFlight) return inFlight;
      const startedMonotonic = changelogDeps.monotonic();
      const startedAt = changelogDeps.now();
      if (!request.force && lastFetchMonotonic !== null && startedMonotonic - lastFetchMonotonic < REFRESH_INTERVAL_MS) {
        return Promise.resolve();
      }
      const mine = generation;
      const run = (async () => {
        const response = await fetchChangelog(
          request.serverUrl,
          request.token,
          request.currentVersion,
          changelogDeps.fetchText,
        );
        if (!response || mine !== generation) return;
        const entry = response.versions[0] ?? null;
        const pendingPre = response.should_show_pre ? entry : null;
        const pendingPost = response.should_show_post ? entry : null;
        lastFetchMonotonic = startedMonotonic;
        set({
          response,
          lastFetchAt: startedAt,
          pendingPre,
          pendingPost,
          hasUnseen: pendingPre !== null || pendingPost !== null,
        });
      })();
      const shared = run.finally(() => {
        if (inFlight === shared) inFlight = null;
      });
      inFlight = shared;
      return shared;
    },

    async ack(args) {
      const mine = generation;
      const sent = await ackChangelog({
        serverUrl: args.serverUrl,
        token: args.token,
        version: args.version,
        mode: args.mode,
        action: args.action,
        fetchText: changelogDeps.fetchText,
      });
      // The fresh answer decides what follows; a refresh already running may
      // have started before the acknowledgement, so wait for it first.
      if (inFlight) await inFlight;
      // Its user has gone meanwhile: no request with their token, no notice for the next one.
      if (mine !== generation) return sent;
      await get().refresh({ serverUrl: args.serverUrl, token: args.token, currentVersion: args.currentVersion, force: true });
      return sent;
    },

    clearLocalPending() {
      set({ pendingPre: null, pendingPost: null });
    },

    reset() {
      generation += 1;
      lastFetchMonotonic = null;
      inFlight = null;
      set(nothingPending());
    },
  };
});
