// What the shell does with the local agents and the platform account around
// start-up and logins: the installed checks and the automatic start that
// follows them, the local OpenClaw's model key, and the hosted status.
// Everything here runs in the background: a failure is logged and the page
// goes on.

import type { call as nativeCall } from "../native/commands";
import { httpBase } from "../platform_api/address";
import type { FetchText } from "../platform_api/client";
import { fetchHostedStatus } from "../platform_api/hosted";
import { connectionProfile, type AgentStart } from "../stores/connection_profile";
import type { SettingsState } from "../stores/settings";

/** What these steps read of the login. */
export interface LaunchAuth {
  isLoggedIn: boolean;
  authToken: string;
  userId: string;
}

export interface LaunchDeps {
  call: typeof nativeCall;
  settings: () => SettingsState;
  auth: () => LaunchAuth;
  /** The local agent answered its start: the local-agent route may chat. */
  setLocalAgentReachable: (reachable: boolean) => void;
  log: (...parts: unknown[]) => void;
  fetchText?: FetchText;
}

/**
 * The installed checks of both local agents, each stored as it answers. Both
 * are awaited: what the automatic start reads must be their answers, not the
 * flags of the last run.
 */
export async function checkInstalled(deps: LaunchDeps): Promise<void> {
  const { userId } = deps.auth();
  const openclaw = userId
    ? deps.call("check_local_openclaw_installed", { userId }).then((installed) => {
        const s = deps.settings();
        s.setLocalOpenclawInstalled(installed);
        if (installed) s.setLocalAgentInstalled(true);
      })
    : Promise.resolve();
  const pelmo = deps.call("check_local_pelmo_installed").then((installed) => {
    const s = deps.settings();
    s.setLocalPelmoInstalled(installed);
    if (s.deployTemplateId === "pelmo") s.setLocalAgentInstalled(installed);
  });
  // Failures leave the stored flags as they were.
  await Promise.allSettled([openclaw, pelmo]);
}

const TURN_BRIDGE_ON: Record<AgentStart["bridge"], (s: SettingsState) => void> = {
  agentBridgeEnabled: (s) => s.setAgentBridgeEnabled(true),
  bridgeEnabled: (s) => s.setBridgeEnabled(true),
  pelmoBridgeEnabled: (s) => s.setPelmoBridgeEnabled(true),
};

/** Starts the local agent that the settings ask to start at launch, as they are now. */
export async function autoStart(deps: LaunchDeps): Promise<void> {
  const start = connectionProfile(deps.settings()).start;
  if (!start) return;
  const { isLoggedIn, userId } = deps.auth();
  const loggedIn = isLoggedIn && userId !== "";
  // A start may take a minute: the phone bridge goes on only for the login it began under.
  const stillTheirs = () => {
    const now = deps.auth();
    return loggedIn && now.isLoggedIn && now.userId === userId;
  };
  const name = start.agent === "openclaw" ? "OpenClaw" : "Pelmo";
  try {
    // OpenClaw's configuration is the user's own; pelmo has one for everybody.
    const answer =
      start.agent === "openclaw"
        ? await deps.call("start_local_openclaw", userId ? { port: start.port, userId } : { port: start.port })
        : await deps.call("start_local_pelmo", { port: start.port });
    deps.log(`[App] Auto-started local ${name}:`, answer);
    if (start.agent === "pelmo") deps.setLocalAgentReachable(true);
    const now = deps.settings();
    if (now[start.autoBridge] && stillTheirs() && !now[start.bridge]) TURN_BRIDGE_ON[start.bridge](now);
  } catch (error) {
    deps.log(`[App] Auto-start local ${name} failed:`, error);
  }
}

/** The launch's agent steps in their order: the installed checks, then the automatic start. */
export async function launchAgents(deps: LaunchDeps): Promise<void> {
  await checkInstalled(deps);
  await autoStart(deps);
}

/** The local OpenClaw configuration that holds the login as its key: the user's, or the shared one. */
export interface KeyPlace {
  userId?: string;
  baseUrl?: string;
}

/**
 * Where the login's key goes (and, at a start with a login kept, where the
 * last run wrote it): null while nobody is logged in, without a local
 * OpenClaw, or with a model of the user's own.
 */
export function keyPlace(deps: Pick<LaunchDeps, "auth" | "settings">): KeyPlace | null {
  const { isLoggedIn, authToken, userId } = deps.auth();
  if (!isLoggedIn || !authToken) return null;
  const s = deps.settings();
  if (!(s.localOpenclawInstalled || s.localAgentInstalled) || s.deployModelMode !== "default") return null;
  const place: KeyPlace = {};
  const base = httpBase(s.serverUrl);
  if (base) place.baseUrl = `${base}/api/llm-proxy/v1`;
  if (userId) place.userId = userId;
  return place;
}

/**
 * The local OpenClaw's model goes through the platform's proxy with the
 * login as its key; `written` remembers where. Logged out, the key is
 * written empty there: the token of a user who left must not stay in the
 * gateway's configuration. The settings are already the logged-out ones by
 * then, so the place comes from the login that wrote it.
 */
export async function updateLocalOpenclawKey(deps: LaunchDeps, written: { place: KeyPlace | null }): Promise<void> {
  const { isLoggedIn, authToken } = deps.auth();
  const token = isLoggedIn ? authToken : "";
  let args: { provider: string; apiKey: string; model: string; baseUrl?: string; userId?: string };
  if (!token) {
    const place = written.place;
    if (!place) return;
    written.place = null;
    args = { provider: "deepseek", apiKey: "", model: "", ...place };
  } else {
    const place = keyPlace(deps);
    if (!place) return;
    written.place = place;
    args = { provider: "deepseek", apiKey: token, model: "", ...place };
  }
  try {
    await deps.call("update_local_openclaw_config", args);
  } catch (error) {
    deps.log("[App] Failed to update proxy config with new token:", error);
  }
}

/** The hosted agent's state of the logged-in user; failures change nothing. */
export async function refreshHostedStatus(deps: LaunchDeps): Promise<void> {
  const { isLoggedIn, authToken } = deps.auth();
  if (!isLoggedIn || !authToken) return;
  const s = deps.settings();
  const status = await fetchHostedStatus(s.serverUrl, authToken, deps.fetchText);
  if (status === null) return;
  // The settings in use are another user's (or nobody's) once this login has gone.
  const after = deps.auth();
  if (!after.isLoggedIn || after.authToken !== authToken) return;
  const now = deps.settings();
  if (status.activated) {
    now.setHostedActivated(true);
    now.setHostedQuota(status.quotaUsed, status.quotaTotal);
    if (status.instanceStatus !== undefined) now.setHostedInstanceStatus(status.instanceStatus);
  } else {
    now.setHostedActivated(false);
  }
}
