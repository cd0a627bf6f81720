// The page's own agent routes: the back end in force (the platform server
// through the native connection, an OpenClaw gateway, or the local Python
// agent, as the connection profile reads the settings), and the gateway and
// local-agent clients with their state.
// A client is created on first need and kept while its route (and address)
// stays; the chat session takes them through `getGatewayClient` and
// `getLocalAgentClient`. The shell's chat runtime keeps the routes in step
// with the settings and login (`bindAgentRoutes`) from the page's start.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { GatewayChatClient, LocalAgentChatClient } from "../protocols/chat_client";
import { AgUiClient } from "../protocols/ag_ui_client";
import { OpenClawDirectClient } from "../protocols/openclaw_client";
import {
  gatewaySessionKey,
  gatewayTarget,
  localAgentBaseUrl,
  selectRoute,
  type ChatRoute,
  type ConnectionSettings,
} from "./connection_profile";

export interface RouteAuth {
  isLoggedIn: boolean;
  userId: string;
}

export const OPENCLAW_NOT_CONFIGURED = "OpenClaw URL not configured. Set it in Settings.";
export const PELMO_NOT_CONFIGURED = "Pelmo URL not configured";
export const PELMO_NOT_REACHABLE = "Pelmo not reachable";
/** The page routes connect this long after they are chosen (or dropped). */
export const ROUTE_CONNECT_DELAY_MS = 1000;

/** What the routes need of a gateway client beyond the chat session's interface. */
export interface RouteGatewayClient extends GatewayChatClient {
  sessionKey: string;
  readonly isConnected: boolean;
  onConnectionChange: ((connected: boolean) => void) | null;
  onPairingError: ((text: string) => void) | null;
  onPush: ((text: string) => void) | null;
  /** The gateway's skills (the skills view of the gateway route). */
  listSkills(): Promise<unknown[]>;
  disconnect(): void;
}

export interface AgentRoutesDependencies {
  settings: () => ConnectionSettings;
  auth: () => RouteAuth;
  createGatewayClient?: (url: string, token: string) => RouteGatewayClient;
  createLocalAgentClient?: (baseUrl: string) => LocalAgentChatClient;
}

export interface AgentRoutesState {
  route: ChatRoute;
  gatewayConnected: boolean;
  gatewayError: string | null;
  localAgentReachable: boolean;
  /** "Pelmo URL not configured" / "Pelmo not reachable" on the local-agent route. */
  localError: string | null;
}

export interface AgentRoutesActions {
  /** The gateway client of the current settings, created on first need; null without a URL. */
  getGatewayClient(): RouteGatewayClient | null;
  /** The local-agent client of the current settings, created on first need; null without an address. */
  getLocalAgentClient(): LocalAgentChatClient | null;
  /** The connect of the page routes: the gateway's handshake or the local agent's health check. */
  connect(): Promise<void>;
  /** Re-reads the settings and login: forgets what the current route no longer uses. */
  refresh(): void;
  /** A new login token: the gateway client is dropped and rebuilt for the new user. */
  resetForNewToken(): void;
  /** Where the gateway's foreign chats go (the chat session's push messages). */
  setOnPush(handler: ((text: string) => void) | null): void;
  /** Sets the local agent's reachable flag (a successful auto-start). */
  setLocalAgentReachable(reachable: boolean): void;
  /** Ends the clients and timers (the shell unmounts); only a later refresh starts them again. */
  dispose(): void;
}

/** The agent routes as a store: their state with their actions beside it. */
export type AgentRoutes = StoreApi<AgentRoutesState & AgentRoutesActions>;

export function createAgentRoutes(deps: AgentRoutesDependencies): AgentRoutes {
  const makeGateway = deps.createGatewayClient ?? ((url, token) => new OpenClawDirectClient(url, token));
  const makeLocal = deps.createLocalAgentClient ?? ((url) => new AgUiClient(url));

  let gateway: { client: RouteGatewayClient; key: string } | null = null;
  let local: { client: LocalAgentChatClient; url: string } | null = null;
  let onPush: ((text: string) => void) | null = null;
  let connectTimer: ReturnType<typeof setTimeout> | null = null;

  return createStore<AgentRoutesState & AgentRoutesActions>()((set, get) => {
    function forgetGateway(): void {
      if (!gateway) return;
      const { client } = gateway;
      gateway = null;
      client.onConnectionChange = null;
      client.onPairingError = null;
      client.onPush = null;
      client.disconnect();
      set({ gatewayConnected: false, gatewayError: null });
    }

    function forgetLocal(): void {
      if (!local) return;
      local = null;
      set({ localAgentReachable: false });
    }

    function getGatewayClient(): RouteGatewayClient | null {
      const { url, token } = gatewayTarget(deps.settings());
      if (url === "") {
        forgetGateway();
        set({ gatewayError: OPENCLAW_NOT_CONFIGURED });
        return null;
      }
      const sessionKey = gatewaySessionKey(deps.auth());
      const key = JSON.stringify([url, token, sessionKey]);
      if (gateway?.key === key) return gateway.client;
      forgetGateway();
      const client = makeGateway(url, token);
      if (sessionKey) client.sessionKey = sessionKey;
      const mine = () => gateway?.client === client;
      client.onConnectionChange = (connected) => {
        if (!mine()) return;
        // A refusal (pairing) stays shown across the close that follows it.
        set(connected ? { gatewayConnected: true, gatewayError: null } : { gatewayConnected: false });
      };
      client.onPairingError = (text) => {
        if (mine()) set({ gatewayError: text });
      };
      client.onPush = (text) => {
        if (mine()) onPush?.(text);
      };
      gateway = { client, key };
      return client;
    }

    function getLocalAgentClient(): LocalAgentChatClient | null {
      const url = localAgentBaseUrl(deps.settings());
      if (url === "") {
        forgetLocal();
        return null;
      }
      if (local?.url === url) return local.client;
      forgetLocal();
      local = { client: makeLocal(url), url };
      return local.client;
    }

    async function connect(): Promise<void> {
      const route = get().route;
      if (route === "gateway") {
        const client = getGatewayClient();
        if (!client) return;
        set({ gatewayError: null });
        try {
          await client.ensureConnected();
        } catch (error) {
          if (gateway?.client === client) set({ gatewayError: (error as Error).message });
        }
        return;
      }
      if (route === "localAgent") {
        const client = getLocalAgentClient();
        if (!client) {
          set({ localError: PELMO_NOT_CONFIGURED });
          return;
        }
        const reachable = await client.checkHealth();
        if (local?.client !== client) return;
        set({ localAgentReachable: reachable, localError: reachable ? null : PELMO_NOT_REACHABLE });
      }
    }

    function scheduleConnect(): void {
      if (connectTimer !== null) clearTimeout(connectTimer);
      connectTimer = setTimeout(() => {
        connectTimer = null;
        void connect();
      }, ROUTE_CONNECT_DELAY_MS);
    }

    function refresh(): void {
      const route = selectRoute(deps.settings());
      const before = get().route;
      if (route !== "gateway") forgetGateway();
      if (route !== "localAgent") forgetLocal();
      if (route !== before) set({ route, localError: null });
      if (route === "gateway") {
        const had = gateway?.client ?? null;
        // A changed address or user makes a new client; it connects like a new route.
        const client = getGatewayClient();
        if (client && (client !== had || route !== before) && !client.isConnected) scheduleConnect();
      } else if (route === "localAgent") {
        const had = local?.client ?? null;
        const client = getLocalAgentClient();
        if (client !== had || route !== before) scheduleConnect();
      } else if (connectTimer !== null) {
        clearTimeout(connectTimer);
        connectTimer = null;
      }
    }

    return {
      route: selectRoute(deps.settings()),
      gatewayConnected: false,
      gatewayError: null,
      localAgentReachable: false,
      localError: null,
      getGatewayClient,
      getLocalAgentClient,
      connect,
      refresh,
      resetForNewToken() {
        forgetGateway();
        set({ localError: null });
        refresh();
      },
      setOnPush(handler) {
        onPush = handler;
      },
      setLocalAgentReachable(reachable) {
        const was = get().localAgentReachable;
        set({ localAgentReachable: reachable, ...(reachable ? { localError: null } : {}) });
        // Lost: check again once, a second later.
        if (was && !reachable && get().route === "localAgent") scheduleConnect();
      },
      dispose() {
        if (connectTimer !== null) clearTimeout(connectTimer);
        connectTimer = null;
        forgetGateway();
        forgetLocal();
      },
    };
  });
}

/** Keeps `routes` in step with the settings and login stores; returns the unsubscribe. */
export function bindAgentRoutes(
  routes: AgentRoutes,
  stores: {
    settings: { subscribe(listener: () => void): () => void };
    auth: { subscribe(listener: (state: { authToken: string }, previous: { authToken: string }) => void): () => void };
  },
): () => void {
  const offSettings = stores.settings.subscribe(() => routes.getState().refresh());
  const offAuth = stores.auth.subscribe((state, previous) => {
    if (state.authToken !== previous.authToken) routes.getState().resetForNewToken();
    else routes.getState().refresh();
  });
  routes.getState().refresh();
  return () => {
    offSettings();
    offAuth();
  };
}
