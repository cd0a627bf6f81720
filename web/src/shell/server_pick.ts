// The platform server is picked by measuring the server list: once when the
// page starts and again at every login. Nothing that carries the login goes
// out before the pick in force has answered: a stored address may be one of
// an older release (plain ws on port 3100, say), and the token must not
// travel there.

import { useStore } from "zustand";
import { createStore } from "zustand/vanilla";
import { selectServer } from "../platform_api/server_select";
import { useAuth } from "../stores/auth";
import { useSettings } from "../stores/settings";

export interface ServerPickState {
  /** Whether the start's pick has answered: until then the login stays on this page. */
  picked: boolean;
}

export interface ServerPickActions {
  /** Measures the server list; answers the WebSocket address to use (never fails). */
  measure(): Promise<string>;
  /** Puts the picked address in force in the settings (stored when it is another). */
  apply(url: string): void;
  /** The start's pick begins. */
  begin(): void;
  /** The start's pick has answered. */
  end(): void;
  /** Resolves once the start's pick has answered (at once when it has). */
  whenPicked(): Promise<void>;
}

export const serverPick = createStore<ServerPickState & ServerPickActions>()((set, get, store) => ({
  picked: false,
  measure: () => selectServer(),
  apply(url) {
    const changed = url !== useSettings.getState().serverUrl;
    // Also when unchanged: the settings keep it in force across logouts and changes of user.
    useSettings.getState().setServerUrl(url);
    if (changed) console.info(`[App] server auto-selected: ${url}`);
  },
  begin: () => set({ picked: false }),
  end: () => set({ picked: true }),
  whenPicked() {
    if (get().picked) return Promise.resolve();
    return new Promise((resolve) => {
      const stop = store.subscribe((state) => {
        if (!state.picked) return;
        stop();
        resolve();
      });
    });
  },
}));

/** Whether the start's pick has answered (a hook). */
export function usePicked(): boolean {
  return useStore(serverPick, (s) => s.picked);
}

/** The login's token for the views' platform calls: none while logged out or before the pick has answered (a hook). */
export function usePlatformToken(): string {
  const picked = usePicked();
  return useAuth((s) => (s.isLoggedIn && picked ? s.authToken : ""));
}
