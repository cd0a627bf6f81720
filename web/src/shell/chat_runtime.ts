// The chat's machinery in the shell: the server route, the chat session, the
// route in force, the automatic connect (one owner, with back-off), the
// reaction to a new login and the start-up server pick. It runs from the
// page's start, logged in or not; the main screen only shows it.

import { createStore } from "zustand/vanilla";
import { pageStorage, writeText } from "../lib/storage";
import { call } from "../native/commands";
import { httpBase } from "../platform_api/address";
import { extractMemory } from "../platform_api/memory";
import { bindAgentRoutes, createAgentRoutes } from "../stores/agent_routes";
import { useAuth } from "../stores/auth";
import { browserSessionDeps, createChatSession } from "../stores/chat_session";
import { selectRoute, serverConnection, type ChatRoute } from "../stores/connection_profile";
import { isServerRefusal, Reconnector, type AttemptOutcome } from "../stores/reconnect";
import { createServerRoute, type ConnectOptions } from "../stores/server_route";
import { useSettings, type SettingsFields } from "../stores/settings";
import { bindPhoneBridges, createPhoneBridges } from "../stores/phone_bridges";
import { conversations } from "../stores/startup";
import { keyPlace, launchAgents, refreshHostedStatus, updateLocalOpenclawKey, type KeyPlace, type LaunchDeps } from "./launch";
import { serverPick } from "./server_pick";
import { openViews, VIEW_ORDER } from "./views";

export const serverRoute = createServerRoute();

/** The server route lost its connection or could not get one, and tries again. */
export interface Reconnecting {
  /** When the next attempt is due (ms since 1970); null while one is under way. */
  at: number | null;
}

export interface ShellState {
  /** The shell's own error (a route that needs a login), shown by the status bar. */
  localError: string | null;
  /** Whether the today screen may show (once a day). */
  showGreeting: boolean;
  /** Set while the server route tries to get back a connection it lost or could not make. */
  reconnecting: Reconnecting | null;
}

export interface ShellActions {
  /** The today screen was dismissed: not again today. */
  dismissGreeting(): void;
  setLocalError(error: string | null): void;
  setReconnecting(reconnecting: Reconnecting | null): void;
}

export const GREETING_KEY = "quorvik-lastGreetingDate";

/** Today's date where the user is, as YYYY-MM-DD: the greeting is once a local day. */
export function greetingDate(now: number = Date.now()): string {
  const date = new Date(now);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${String(date.getFullYear()).padStart(4, "0")}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

/** The date as it is stored: plain text, not JSON. */
function storedGreetingDate(): string | null {
  try {
    return pageStorage().getItem(GREETING_KEY);
  } catch {
    return null;
  }
}

export const shellState = createStore<ShellState & ShellActions>()((set) => ({
  localError: null,
  showGreeting: storedGreetingDate() !== greetingDate(),
  reconnecting: null,
  dismissGreeting() {
    writeText(pageStorage(), GREETING_KEY, greetingDate());
    set({ showGreeting: false });
  },
  setLocalError: (localError) => set({ localError }),
  setReconnecting: (reconnecting) => set({ reconnecting }),
}));

// --- the page's own routes: the gateway and the local agent ---

export const agentRoutes = createAgentRoutes({ settings: () => useSettings.getState(), auth: () => useAuth.getState() });

/** The phone bridges that relay the user's phone chats to a local agent. */
export const phoneBridges = createPhoneBridges({ settings: () => useSettings.getState(), auth: () => useAuth.getState() });

export function currentRoute(): ChatRoute {
  return selectRoute(useSettings.getState());
}

// --- the chat session ---

export const chatSession = createChatSession({
  ...browserSessionDeps,
  storage: conversations,
  route: currentRoute,
  server: () => serverRoute.getState(),
  gatewayClient: () => agentRoutes.getState().getGatewayClient(),
  localAgentClient: () => agentRoutes.getState().getLocalAgentClient(),
  account: () => {
    const { mode, serverUrl } = useSettings.getState();
    const { userId, authToken, isLoggedIn } = useAuth.getState();
    return { mode, serverUrl, userId: isLoggedIn ? userId : "", authToken: isLoggedIn ? authToken : "" };
  },
  // The login goes to the picked server only, and only with its own
  // messages: those of a user who has logged out or given way to another
  // meanwhile go nowhere (never into the next user's memory, nor with the
  // last login to the next user's server).
  extractMemory: (account, messages) =>
    serverPick.getState().whenPicked().then(() => {
      const { userId, authToken, isLoggedIn } = useAuth.getState();
      if (!isLoggedIn || !authToken || userId !== account.userId) return false;
      return extractMemory({ serverUrl: useSettings.getState().serverUrl, token: authToken, messages });
    }),
  setPlan: (plan, planExpires, isByok, planTier) => useAuth.getState().setPlan(plan, planExpires, isByok, planTier),
});

/** A new chat (Ctrl+N, the sidebar): the chat cleared, back to it from the views that replace it. */
export function newChat(): void {
  chatSession.getState().clearChat();
  openViews.getState().closeForNewChat();
}

// --- connecting ---

function trace(line: string): void {
  call("frontend_log", { msg: line }).catch(() => {});
}

let lastHandleConnect = "";

// Whether the server route is in trouble: it lost its connection or an
// attempt failed, and the attempts go on. A refusal, a success or other
// settings and login end it.
let trouble = false;
let reconnector: Reconnector | null = null;

function showReconnecting(): void {
  const at = reconnector?.nextAttemptAt ?? null;
  const now = shellState.getState().reconnecting;
  if (!trouble) {
    if (now !== null) shellState.getState().setReconnecting(null);
  } else if (now === null || now.at !== at) {
    shellState.getState().setReconnecting({ at });
  }
}

async function connectServer(): Promise<AttemptOutcome> {
  const outcome = await attemptConnect();
  // An answer that a later connect or a disconnect overtook says nothing of the route now.
  if (outcome === "stale") return "failed";
  // The shell has ended meanwhile: it shows nothing more.
  if (!running) return outcome;
  trouble = outcome === "failed";
  showReconnecting();
  return outcome;
}

async function attemptConnect(): Promise<AttemptOutcome | "stale"> {
  const s = useSettings.getState();
  const a = useAuth.getState();
  const server = serverConnection(s);
  shellState.getState().setLocalError(null);
  if (server.loginRequired && !a.isLoggedIn) {
    shellState.getState().setLocalError("请先登录后再使用 OpenClaw");
    return "refused";
  }
  const token = a.isLoggedIn ? a.authToken : "";
  const options: ConnectOptions = {};
  if (token) options.authToken = token;
  if (server.byok) {
    if (server.byok.apiKey) options.apiKey = server.byok.apiKey;
    options.model = server.byok.model;
  }
  const line =
    `handleConnect: mode=${s.mode}, builtinSubMode=${s.builtinSubMode}, subMode=${s.openclawSubMode}, ` +
    `pelmoSubMode=${s.pelmoSubMode}, isByok=${server.byok !== null}, hasToken=${token !== ""}`;
  // Once per run of retries, not once per attempt.
  if (line !== lastHandleConnect) trace(line);
  lastHandleConnect = line;
  // A new session tells its own vault state; the last one's private mode is over.
  chatSession.getState().endVault();
  const outcome = await serverRoute.getState().connect(server.serverUrl, server.mode, options);
  if (outcome.ok) {
    lastHandleConnect = "";
    return "connected";
  }
  if ("stale" in outcome) return "stale";
  return isServerRefusal(outcome.error) ? "refused" : "failed";
}

function connectKey(s: SettingsFields, route: ChatRoute): string {
  return JSON.stringify([
    route,
    s.serverUrl,
    s.mode,
    s.builtinSubMode,
    s.pelmoSubMode,
    s.openclawSubMode,
    s.deployType,
    s.hostedActivated,
    s.agentSubMode,
    s.agentId,
    s.agentUrl,
    s.apiKey,
    s.selectedModel,
    s.provider,
  ]);
}

function loginOf(): string {
  const a = useAuth.getState();
  return a.isLoggedIn ? a.authToken : "";
}

const launchDeps: LaunchDeps = {
  call,
  settings: () => useSettings.getState(),
  auth: () => useAuth.getState(),
  setLocalAgentReachable: (reachable) => agentRoutes.getState().setLocalAgentReachable(reachable),
  log: (...parts) => console.info(...parts),
};

let running: (() => void) | null = null;

/** Starts the chat's machinery once; answers its end (the shell's end). */
export function startChatRuntime(): () => void {
  if (running) return running;
  const retries = new Reconnector(connectServer, undefined, showReconnecting);
  reconnector = retries;
  trouble = false;
  const unlisten = chatSession.getState().listen(serverRoute.getState());
  let live = true;
  let login = loginOf();
  // A login kept from the last run has its key where that run wrote it: a
  // logout before this run's server pick must empty it there too.
  const keyWritten: { place: KeyPlace | null } = { place: keyPlace(launchDeps) };
  // The calls that carry the login, once per login, after the server pick.
  let accountCallsFor: string | null = null;
  const accountCalls = () => {
    const now = loginOf();
    if (!live || now === accountCallsFor) return;
    accountCallsFor = now;
    void updateLocalOpenclawKey(launchDeps, keyWritten);
    void refreshHostedStatus(launchDeps);
  };
  let selection = JSON.stringify([useSettings.getState().mode, useAuth.getState().userId]);
  // No connect before the server pick has answered: a stored address of an
  // earlier run (plain ws, say) must not carry the login first.
  serverPick.getState().begin();

  // What the last feed saw: a connection lost with the same settings and login is trouble.
  let fed: { active: boolean; connected: boolean; key: string; login: string } | null = null;
  const feed = () => {
    const settings = useSettings.getState();
    const route = selectRoute(settings);
    const { connected, connecting } = serverRoute.getState();
    const input = {
      active: serverPick.getState().picked && route === "server",
      connected,
      connecting,
      key: connectKey(settings, route),
      login: loginOf(),
    };
    const same = fed !== null && fed.active && input.active && fed.key === input.key && fed.login === input.login;
    if (!same || connected) trouble = false;
    if (same && fed!.connected && !connected) trouble = true;
    fed = { active: input.active, connected, key: input.key, login: input.login };
    retries.update(input);
    showReconnecting();
  };

  const onAccount = () => {
    const now = loginOf();
    if (now !== login) {
      login = now;
      // A new login: the old connection and the page's clients go; the
      // automatic connect opens them again with the new token.
      if (serverRoute.getState().connected || serverRoute.getState().connecting) void serverRoute.getState().disconnect();
      chatSession.getState().resetStreaming();
      shellState.getState().setLocalError(null);
      // A login changes the account first and the settings (that user's copy)
      // right after: these read both, once both are the new ones.
      void serverPick.getState().whenPicked().then(accountCalls);
    }
    const next = JSON.stringify([useSettings.getState().mode, useAuth.getState().userId]);
    if (next !== selection) {
      selection = next;
      chatSession.getState().selectConversation();
    }
    feed();
  };

  // The gateway's and local agent's clients follow the settings and login on
  // their own (a new token drops the gateway client); its foreign chats are pushes.
  const unbindRoutes = bindAgentRoutes(agentRoutes, { settings: useSettings, auth: useAuth });
  agentRoutes.getState().setOnPush((text) => chatSession.getState().gatewayPush(text));
  // The bridges carry the login to the server: they start once it is picked.
  let unbindBridges = () => {};

  const unsubscribe = [
    serverRoute.subscribe(feed),
    useSettings.subscribe(onAccount),
    useAuth.subscribe(onAccount),
    // A view opened: the user has left the emptied chat, and its clear is for
    // good. A view that closes (Ctrl+N's own) leaves the way back open.
    openViews.subscribe(({ open }, previous) => {
      if (VIEW_ORDER.some((name) => open[name] && !previous.open[name])) chatSession.getState().forgetCleared();
    }),
  ];

  void serverPick.getState().measure().then((url) => {
    if (!live) return;
    serverPick.getState().apply(url);
    serverPick.getState().end();
    unbindBridges = bindPhoneBridges(phoneBridges, { settings: useSettings, auth: useAuth });
    accountCalls();
    feed();
  });
  // The installed checks, then the automatic start on their answers.
  void launchAgents(launchDeps);

  chatSession.getState().selectConversation();
  feed();

  try {
    if (typeof Notification !== "undefined" && Notification.permission === "default") {
      void Notification.requestPermission().catch(() => {});
    }
  } catch {
    // Notifications are optional.
  }

  running = () => {
    running = null;
    live = false;
    retries.stop();
    reconnector = null;
    trouble = false;
    showReconnecting();
    unlisten();
    unbindRoutes();
    agentRoutes.getState().setOnPush(null);
    agentRoutes.getState().dispose();
    unbindBridges();
    phoneBridges.getState().stop();
    for (const stop of unsubscribe) stop();
  };
  return running;
}

/** The platform's HTTP base address of the current server URL, or null. */
export function platformBaseOf(serverUrl: string): string | null {
  return httpBase(serverUrl);
}
