// The connection settings read in one place: the back end that serves the
// chat and how it is reached, the local agent started at launch, and the
// phone bridges the settings ask for. The stored fields stay as releases old
// and new wrote them (a mode, sub-modes, the older OpenClaw and pelmo fields
// beside the agent's); this is the one reading of them, and everything that
// connects, starts or bridges takes its answer from here.

import { LOCAL_GATEWAY_PORT, LOCAL_GATEWAY_URL, LOCAL_PELMO_PORT, type KeptSettings } from "./settings_fields";

/** The chat's back ends: the platform server over the native connection, an OpenClaw gateway, the local Python agent. */
export type ChatRoute = "server" | "gateway" | "localAgent";

/** The stored fields the connection is read from. */
export type ConnectionSettings = Pick<
  KeptSettings,
  | "mode"
  | "builtinSubMode"
  | "provider"
  | "apiKey"
  | "serverUrl"
  | "selectedModel"
  | "agentSubMode"
  | "agentUrl"
  | "agentToken"
  | "agentBridgeEnabled"
  | "deployTemplateId"
  | "localAgentInstalled"
  | "localAgentPort"
  | "localAgentAutoStart"
  | "localOpenclawToken"
  | "openclawUrl"
  | "openclawToken"
  | "openclawSubMode"
  | "deployType"
  | "selfhostedType"
  | "pelmoUrl"
  | "pelmoSubMode"
  | "bridgeEnabled"
  | "pelmoBridgeEnabled"
  | "localOpenclawInstalled"
  | "localOpenclawPort"
  | "localOpenclawAutoStart"
  | "localPelmoInstalled"
  | "localPelmoPort"
  | "localPelmoAutoStart"
>;

/** The platform server, reached through the native connection. */
export interface ServerConnection {
  route: "server";
  serverUrl: string;
  mode: string;
  /** Hosted OpenClaw serves only a logged-in user. */
  loginRequired: boolean;
  /** The user's own key ("" = none sent) and model; null on the platform's model. */
  byok: { apiKey: string; model: string } | null;
}

/** An OpenClaw gateway: the local one at its fixed address, or one at an address the user gave ("" = none). */
export interface GatewayConnection {
  route: "gateway";
  place: "local" | "remote";
  url: string;
  token: string;
}

/** The Python agent's event stream ("" = no address). */
export interface LocalAgentConnection {
  route: "localAgent";
  url: string;
}

/** The local agent that the launch starts, and the phone bridge it may turn on once started. */
export interface AgentStart {
  agent: "openclaw" | "pelmo";
  port: number;
  /** Read once it has started: whether `bridge` then goes on. */
  autoBridge: "localAgentAutoBridge" | "localOpenclawAutoBridge" | "localPelmoAutoBridge";
  bridge: "agentBridgeEnabled" | "bridgeEnabled" | "pelmoBridgeEnabled";
}

/** What the settings ask of the local agents, whichever route serves the chat. */
export interface LocalAgents {
  start: AgentStart | null;
  /** The phone bridges asked for; each runs only with a login. */
  openclawBridge: { gatewayUrl: string; gatewayToken: string } | null;
  pelmoBridge: { pelmoBaseUrl: string } | null;
}

export type ConnectionProfile = (ServerConnection | GatewayConnection | LocalAgentConnection) & LocalAgents;

/** The login as the routes use it. */
interface RouteLogin {
  isLoggedIn: boolean;
  userId: string;
}

/** The back end that serves the chat. */
export function selectRoute(s: ConnectionSettings): ChatRoute {
  if (s.mode === "openclaw") {
    if (
      s.openclawSubMode === "selfhosted" ||
      (s.openclawSubMode === "deploy" && s.deployType === "local" && s.localOpenclawInstalled) ||
      (s.agentSubMode === "direct" && s.agentUrl !== "") ||
      (s.agentSubMode === "deploy" && s.deployTemplateId === "openclaw" && s.localAgentInstalled)
    ) {
      return "gateway";
    }
  }
  if (s.mode === "pelmo") {
    if (
      (s.pelmoSubMode === "deploy" && s.localPelmoInstalled) ||
      (s.agentSubMode === "deploy" && s.deployTemplateId === "pelmo" && s.localAgentInstalled) ||
      (s.pelmoSubMode === "selfhosted" && s.pelmoUrl !== "") ||
      (s.agentSubMode === "direct" && s.agentUrl !== "")
    ) {
      return "localAgent";
    }
  }
  return "server";
}

/** The whole reading: the route with what reaches it, and the local agents' part. */
export function connectionProfile(s: ConnectionSettings): ConnectionProfile {
  const agents = localAgents(s);
  switch (selectRoute(s)) {
    case "gateway":
      return { ...gatewayConnection(s), ...agents };
    case "localAgent":
      return { route: "localAgent", url: localAgentBaseUrl(s), ...agents };
    case "server":
      return { ...serverConnection(s), ...agents };
  }
}

/** What a connect of the server route carries (also asked while another route is chosen). */
export function serverConnection(s: ConnectionSettings): ServerConnection {
  const byok = s.mode === "builtin" && s.builtinSubMode === "byok";
  return {
    route: "server",
    serverUrl: s.serverUrl,
    mode: s.mode,
    loginRequired: s.mode === "openclaw",
    byok: byok ? { apiKey: s.apiKey, model: s.selectedModel || s.provider } : null,
  };
}

function gatewayConnection(s: ConnectionSettings): GatewayConnection {
  // The local gateway is always at its fixed address, whatever port is stored.
  const local = (token: string): GatewayConnection => ({ route: "gateway", place: "local", url: LOCAL_GATEWAY_URL, token });
  const remote = (url: string, token: string): GatewayConnection => ({ route: "gateway", place: "remote", url, token });
  if (s.agentSubMode === "deploy" && s.deployTemplateId === "openclaw" && (s.localAgentInstalled || s.localOpenclawInstalled)) {
    return local(s.localOpenclawToken);
  }
  if (s.agentUrl !== "") return remote(s.agentUrl, s.agentToken);
  if (
    s.localOpenclawInstalled &&
    ((s.openclawSubMode === "selfhosted" && s.selfhostedType === "local") || s.openclawSubMode === "deploy")
  ) {
    return local(s.localOpenclawToken);
  }
  return remote(s.openclawUrl, s.openclawToken);
}

/** The gateway address and token for these settings (also asked off the gateway route); an empty URL means none is configured. */
export function gatewayTarget(s: ConnectionSettings): { url: string; token: string } {
  const { url, token } = gatewayConnection(s);
  return { url, token };
}

/** The local Python agent's address on this computer. */
function localPelmoUrl(port: number): string {
  return `http://127.0.0.1:${port}`;
}

/** The deployed Python agent's port: the agent's own, else pelmo's, else the usual one. */
function deployedPelmoPort(s: ConnectionSettings): number {
  return [s.localAgentPort, s.localPelmoPort].find((port) => port !== 0) ?? LOCAL_PELMO_PORT;
}

/** The local agent's base address for these settings (also asked off its route); empty when none is configured. */
export function localAgentBaseUrl(s: ConnectionSettings): string {
  if (s.agentSubMode === "deploy" && s.deployTemplateId === "pelmo" && (s.localAgentInstalled || s.localPelmoInstalled)) {
    return localPelmoUrl(deployedPelmoPort(s));
  }
  if (s.agentUrl !== "") return s.agentUrl;
  if (s.pelmoSubMode === "deploy" && s.localPelmoInstalled) return localPelmoUrl(s.localPelmoPort || LOCAL_PELMO_PORT);
  return s.pelmoUrl;
}

function agentStart(s: ConnectionSettings): AgentStart | null {
  if (s.agentSubMode === "deploy" && s.localAgentInstalled && s.localAgentAutoStart) {
    const deployed = { autoBridge: "localAgentAutoBridge", bridge: "agentBridgeEnabled" } as const;
    if (s.deployTemplateId === "openclaw" && s.mode === "openclaw") {
      return { agent: "openclaw", port: s.localAgentPort || LOCAL_GATEWAY_PORT, ...deployed };
    }
    if (s.deployTemplateId === "pelmo" && s.mode === "pelmo") {
      return { agent: "pelmo", port: s.localAgentPort || LOCAL_PELMO_PORT, ...deployed };
    }
    // A deployed agent of another mode: the older fields are not looked at either.
    return null;
  }
  const localOpenclaw =
    (s.openclawSubMode === "deploy" && s.deployType === "local") ||
    (s.openclawSubMode === "selfhosted" && s.selfhostedType === "local");
  if (s.mode === "openclaw" && s.localOpenclawInstalled && s.localOpenclawAutoStart && localOpenclaw) {
    return { agent: "openclaw", port: s.localOpenclawPort || LOCAL_GATEWAY_PORT, autoBridge: "localOpenclawAutoBridge", bridge: "bridgeEnabled" };
  }
  if (s.mode === "pelmo" && s.localPelmoInstalled && s.localPelmoAutoStart && s.pelmoSubMode === "deploy") {
    return { agent: "pelmo", port: s.localPelmoPort || LOCAL_PELMO_PORT, autoBridge: "localPelmoAutoBridge", bridge: "pelmoBridgeEnabled" };
  }
  return null;
}

/** Whether `url` names the local gateway's port on this computer (any loopback name for it). */
function atLocalGateway(url: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return false;
  }
  const loopback = ["localhost", "127.0.0.1", "[::1]"].includes(parsed.hostname);
  return (parsed.protocol === "ws:" || parsed.protocol === "wss:") && loopback && parsed.port === String(LOCAL_GATEWAY_PORT);
}

/**
 * The token for the local gateway's port: the local OpenClaw's, else the one
 * the user gave with that very address (an older release's own gateway on
 * this computer); a token given for another address never goes there.
 */
function localGatewayToken(s: ConnectionSettings): string {
  if (s.localOpenclawToken !== "") return s.localOpenclawToken;
  const given = [
    { url: s.openclawUrl, token: s.openclawToken },
    { url: s.agentUrl, token: s.agentToken },
  ].find(({ url, token }) => token !== "" && atLocalGateway(url));
  return given?.token ?? "";
}

function localAgents(s: ConnectionSettings): LocalAgents {
  // A bridge relays to the local agent of the mode in force, whichever route serves the chat.
  const openclaw = (s.agentBridgeEnabled || s.bridgeEnabled) && s.mode === "openclaw";
  const pelmo = (s.agentBridgeEnabled || s.pelmoBridgeEnabled) && s.mode === "pelmo";
  return {
    start: agentStart(s),
    // The bridge goes to the local gateway's address, so it carries that
    // address's token only: a remote gateway's would reach whatever holds the port.
    openclawBridge: openclaw ? { gatewayUrl: LOCAL_GATEWAY_URL, gatewayToken: localGatewayToken(s) } : null,
    pelmoBridge: pelmo ? { pelmoBaseUrl: localPelmoUrl(deployedPelmoPort(s)) } : null,
  };
}

/** The session key of a user's gateway chats ("" = keep the client's default). */
export function gatewaySessionKey(login: RouteLogin): string {
  return login.isLoggedIn && login.userId ? `quorvik-${login.userId}` : "";
}

/** The thread id of a user's local-agent chats. */
export function localAgentThreadId(login: RouteLogin): string {
  return `quorvik-pelmo-${login.isLoggedIn && login.userId ? login.userId : "local"}`;
}
