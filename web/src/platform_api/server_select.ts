// The start-up pick of the platform server: each entry of the server list is
// asked for "/api/health" at once, and the fastest to answer at all wins.

import { configuredServerUrl, httpBase } from "./address";
import { SECURE_SERVER_URL } from "./deployment";

export interface ServerEntry {
  name: string;
  ws: string;
  http: string;
}

export const HEALTH_TIMEOUT_MS = 5000;

/** The server list: the address the program was given, else the platform's secure endpoint. */
export function serverList(): ServerEntry[] {
  const ws = configuredServerUrl() ?? SECURE_SERVER_URL;
  return [{ name: "main", ws, http: httpBase(ws) ?? "" }];
}

export interface SelectDeps {
  fetch: typeof fetch;
  now(): number;
  log(line: string): void;
  list?: ServerEntry[];
}

async function latency(entry: ServerEntry, deps: SelectDeps): Promise<number> {
  const started = deps.now();
  try {
    await deps.fetch(`${entry.http}/api/health`, { method: "HEAD", signal: AbortSignal.timeout(HEALTH_TIMEOUT_MS) });
    return deps.now() - started;
  } catch {
    return Infinity;
  }
}

/** The WebSocket address to use; never fails (the first entry stands in for every failure). */
export async function selectServer(
  deps: SelectDeps = { fetch: (...a) => fetch(...a), now: () => performance.now(), log: (l) => console.info(l) },
): Promise<string> {
  const list = deps.list ?? serverList();
  const fallback = list[0]?.ws ?? SECURE_SERVER_URL;
  try {
    const measured = await Promise.all(list.map((entry) => latency(entry, deps)));
    let best = 0;
    measured.forEach((ms, i) => {
      deps.log(`[selectServer] ${list[i].name}: ${Number.isFinite(ms) ? `${Math.round(ms)}ms` : "timeout"}`);
      if (ms < measured[best]) best = i;
    });
    if (!Number.isFinite(measured[best])) return fallback;
    deps.log(`[selectServer] selected: ${list[best].name} (${Math.round(measured[best])}ms)`);
    return list[best].ws;
  } catch {
    return fallback;
  }
}
