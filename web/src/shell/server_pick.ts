// The platform server is picked by measuring the server list: once when the
// page starts and again at every login. Nothing that carries the login goes
// out before the pick in force has answered: a stored address may be one of
// an older release (plain ws on port 3100, say), and the token must not
// travel there.

import { createStore } from "zustand/vanilla";
import { selectServer } from "../platform_api/server_select";
import { useSettings } from "../stores/settings";

/** Whether the start's pick has answered: until then the login stays on this page. */
export const serverPick = createStore<{ picked: boolean }>()(() => ({ picked: false }));

/** Measures the server list; answers the WebSocket address to use (never fails). */
export function pickServer(): Promise<string> {
  return selectServer();
}

/** Stores the picked address in the settings in use, when it is another. */
export function applyServer(url: string): void {
  if (url === useSettings.getState().serverUrl) return;
  useSettings.getState().setServerUrl(url);
  console.info(`[App] server auto-selected: ${url}`);
}

/** Resolves once the start's pick has answered (at once when it has). */
export function whenPicked(): Promise<void> {
  if (serverPick.getState().picked) return Promise.resolve();
  return new Promise((resolve) => {
    const stop = serverPick.subscribe((state) => {
      if (!state.picked) return;
      stop();
      resolve();
    });
  });
}
