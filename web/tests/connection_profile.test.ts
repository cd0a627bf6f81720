// What the connection settings decide, one row per kind of settings: the
// chat's route, where the gateway and local-agent clients go, which local
// agent the launch starts (and which phone bridge that turns on), which phone
// bridges run, and what the server route's connect carries. Each row is
// asked of the places that act on it (the agent routes, the phone bridges,
// the launch's automatic start and the shell's connect) and of the connection
// profile that they read.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import type { LocalAgentChatClient } from "../src/protocols/chat_client";
import { createAgentRoutes, type RouteGatewayClient } from "../src/stores/agent_routes";
import { createPhoneBridges, type OpenClawBridgeConfig, type PelmoBridgeConfig } from "../src/stores/phone_bridges";
import { connectionProfile, gatewayTarget, localAgentBaseUrl } from "../src/stores/connection_profile";
import { createSettingsStore } from "../src/stores/settings";
import { defaultKeptSettings, type KeptSettings } from "../src/stores/settings_fields";
import { autoStart } from "../src/shell/launch";

const native = vi.hoisted(() => ({
  calls: [] as Array<{ name: string; args: unknown }>,
  pick: null as null | ((url: string) => void),
}));

vi.mock("../src/native/commands", async (original) => ({
  ...(await original<typeof import("../src/native/commands")>()),
  call: (name: string, args?: unknown) => {
    native.calls.push({ name, args });
    if (name === "connect_server") return Promise.resolve({ session_id: "s-1", device_id: "desktop-1", skills: [] });
    // The installed checks, the starts and the hosted status fail: the settings of the row stay as they are.
    if (name.startsWith("check_local_") || name.startsWith("start_local_") || name === "http_fetch") return Promise.reject(new Error("not here"));
    return Promise.resolve(null);
  },
}));

vi.mock("../src/platform_api/server_select", () => ({
  selectServer: () => new Promise<string>((resolve) => (native.pick = resolve)),
}));

const { serverRoute, shellState, startChatRuntime } = await import("../src/shell/chat_runtime");
const { useSettings } = await import("../src/stores/settings");
const { useAuth } = await import("../src/stores/auth");

const SERVER = "wss://platform.zalto.chat/ws";

interface Login {
  isLoggedIn: boolean;
  userId: string;
  authToken: string;
}

const IN: Login = { isLoggedIn: true, userId: "u1", authToken: "tok-1" };
const OUT: Login = { isLoggedIn: false, userId: "", authToken: "" };

type Route = "server" | "gateway" | "localAgent";

interface Decisions {
  route: Route;
  /** The gateway client made for these settings (null: none, no address). */
  gateway: { url: string; token: string; sessionKey: string } | null;
  /** The local-agent client's address (null: none). */
  localAgent: string | null;
  /** The launch's start of a local agent, and the phone bridge switch it turned on. */
  start: { name: string; args: unknown; bridge: string | null } | null;
  openclawBridge: { gatewayUrl: string; gatewayToken: string } | null;
  pelmoBridge: string | null;
  /** On the server route: refused by the shell, or what the connect carried and the trace line that went with it. */
  connect: { refused: string } | { args: Record<string, unknown>; trace: string } | null;
}

interface Row extends Partial<Decisions> {
  name: string;
  settings: Partial<KeptSettings>;
  login: Login;
  route: Route;
}

const trace = (mode: string, rest: string) => `handleConnect: mode=${mode}, ${rest}`;
const PLAIN = "builtinSubMode=free, subMode=deploy, pelmoSubMode=deploy, isByok=false";

const ROWS: Row[] = [
  {
    name: "the platform's model, logged out",
    settings: {},
    login: OUT,
    route: "server",
    connect: { args: { url: SERVER, mode: "builtin" }, trace: trace("builtin", `${PLAIN}, hasToken=false`) },
  },
  {
    name: "the user's own key and provider",
    settings: { builtinSubMode: "byok", apiKey: "sk-1", selectedModel: "", provider: "qwen" },
    login: IN,
    route: "server",
    connect: {
      args: { url: SERVER, mode: "builtin", authToken: "tok-1", apiKey: "sk-1", model: "qwen" },
      trace: trace("builtin", "builtinSubMode=byok, subMode=deploy, pelmoSubMode=deploy, isByok=true, hasToken=true"),
    },
  },
  {
    name: "the user's own model without a key",
    settings: { builtinSubMode: "byok", selectedModel: "deepseek-r1" },
    login: IN,
    route: "server",
    connect: {
      args: { url: SERVER, mode: "builtin", authToken: "tok-1", model: "deepseek-r1" },
      trace: trace("builtin", "builtinSubMode=byok, subMode=deploy, pelmoSubMode=deploy, isByok=true, hasToken=true"),
    },
  },
  {
    name: "hosted OpenClaw, logged out",
    settings: { mode: "openclaw" },
    login: OUT,
    route: "server",
    connect: { refused: "请先登录后再使用 OpenClaw" },
  },
  {
    name: "hosted OpenClaw with its phone bridge, a remote gateway's token left",
    settings: { mode: "openclaw", bridgeEnabled: true, openclawToken: "o" },
    login: IN,
    route: "server",
    // The bridge goes to the local gateway's address: no other gateway's token goes with it.
    openclawBridge: { gatewayUrl: "ws://localhost:18789", gatewayToken: "" },
    connect: { args: { url: SERVER, mode: "openclaw", authToken: "tok-1" }, trace: trace("openclaw", `${PLAIN}, hasToken=true`) },
  },
  {
    name: "an older release's remote gateway, its bridge on, no local OpenClaw",
    settings: { mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://gw.example/", openclawToken: "gt", bridgeEnabled: true },
    login: IN,
    route: "gateway",
    gateway: { url: "wss://gw.example/", token: "gt", sessionKey: "quorvik-u1" },
    openclawBridge: { gatewayUrl: "ws://localhost:18789", gatewayToken: "" },
  },
  {
    name: "the agent's remote gateway, the agent's bridge on, the local gateway's token beside it",
    settings: { mode: "openclaw", agentUrl: "wss://agent.example", agentToken: "at", openclawToken: "o", localOpenclawToken: "lt", agentBridgeEnabled: true },
    login: IN,
    route: "gateway",
    gateway: { url: "wss://agent.example", token: "at", sessionKey: "quorvik-u1" },
    localAgent: "wss://agent.example",
    openclawBridge: { gatewayUrl: "ws://localhost:18789", gatewayToken: "lt" },
  },
  {
    name: "self-hosted OpenClaw at its address",
    settings: { mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://gw.example/", openclawToken: "gt" },
    login: IN,
    route: "gateway",
    gateway: { url: "wss://gw.example/", token: "gt", sessionKey: "quorvik-u1" },
  },
  {
    name: "self-hosted OpenClaw without an address",
    settings: { mode: "openclaw", openclawSubMode: "selfhosted" },
    login: IN,
    route: "gateway",
  },
  {
    name: "self-hosted local OpenClaw installed, its port 0",
    settings: {
      mode: "openclaw",
      openclawSubMode: "selfhosted",
      selfhostedType: "local",
      localOpenclawInstalled: true,
      localOpenclawToken: "lt",
      localOpenclawPort: 0,
      openclawUrl: "ws://127.0.0.1:18789",
    },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "lt", sessionKey: "quorvik-u1" },
    start: { name: "start_local_openclaw", args: { port: 18789, userId: "u1" }, bridge: "bridgeEnabled" },
  },
  {
    name: "OpenClaw deployed here by the older settings, on its own port, its bridge on",
    settings: { mode: "openclaw", deployType: "local", localOpenclawInstalled: true, localOpenclawPort: 19000, localOpenclawToken: "lt", bridgeEnabled: true },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "lt", sessionKey: "quorvik-u1" },
    start: { name: "start_local_openclaw", args: { port: 19000, userId: "u1" }, bridge: null },
    openclawBridge: { gatewayUrl: "ws://localhost:18789", gatewayToken: "lt" },
  },
  {
    name: "OpenClaw to deploy here, not installed",
    settings: { mode: "openclaw", deployType: "local" },
    login: IN,
    route: "server",
    connect: { args: { url: SERVER, mode: "openclaw", authToken: "tok-1" }, trace: trace("openclaw", `${PLAIN}, hasToken=true`) },
  },
  {
    name: "OpenClaw at the agent's address",
    settings: { mode: "openclaw", agentUrl: "ws://agent.example", agentToken: "at" },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://agent.example", token: "at", sessionKey: "quorvik-u1" },
    localAgent: "ws://agent.example",
  },
  {
    name: "deployed OpenClaw agent, its port 0, an old address left",
    settings: { mode: "openclaw", agentSubMode: "deploy", localAgentInstalled: true, localAgentPort: 0, localOpenclawToken: "lt", agentUrl: "ws://stale" },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "lt", sessionKey: "quorvik-u1" },
    localAgent: "ws://stale",
    start: { name: "start_local_openclaw", args: { port: 18789, userId: "u1" }, bridge: "agentBridgeEnabled" },
  },
  {
    name: "deployed OpenClaw agent on another port, logged out",
    settings: { mode: "openclaw", agentSubMode: "deploy", localAgentInstalled: true, localAgentPort: 19999, agentBridgeEnabled: true, openclawToken: "o" },
    login: OUT,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "", sessionKey: "" },
    start: { name: "start_local_openclaw", args: { port: 19999 }, bridge: null },
  },
  {
    name: "deployed agent not to start, the older local OpenClaw starts",
    settings: {
      mode: "openclaw",
      agentSubMode: "deploy",
      localAgentInstalled: true,
      localAgentAutoStart: false,
      deployType: "local",
      localOpenclawInstalled: true,
      localOpenclawPort: 18800,
    },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "", sessionKey: "quorvik-u1" },
    start: { name: "start_local_openclaw", args: { port: 18800, userId: "u1" }, bridge: "bridgeEnabled" },
  },
  {
    name: "a deployed pelmo in OpenClaw's mode starts nothing",
    settings: { mode: "openclaw", agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true, deployType: "local", localOpenclawInstalled: true },
    login: IN,
    route: "gateway",
    gateway: { url: "ws://localhost:18789", token: "", sessionKey: "quorvik-u1" },
    localAgent: "http://127.0.0.1:18789",
  },
  {
    name: "pelmo installed by the older settings on its own port, its bridge on",
    settings: { mode: "pelmo", localPelmoInstalled: true, localPelmoPort: 9001, pelmoBridgeEnabled: true },
    login: IN,
    route: "localAgent",
    localAgent: "http://127.0.0.1:9001",
    start: { name: "start_local_pelmo", args: { port: 9001 }, bridge: null },
    // The bridge takes the deployed agent's port first, and that has its default.
    pelmoBridge: "http://127.0.0.1:18789",
  },
  {
    name: "pelmo installed by the older settings, its port 0",
    settings: { mode: "pelmo", localPelmoInstalled: true, localPelmoPort: 0 },
    login: IN,
    route: "localAgent",
    localAgent: "http://127.0.0.1:8088",
    start: { name: "start_local_pelmo", args: { port: 8088 }, bridge: "pelmoBridgeEnabled" },
  },
  {
    name: "pelmo not installed, the agent's bridge on",
    settings: { mode: "pelmo", agentBridgeEnabled: true },
    login: IN,
    route: "server",
    pelmoBridge: "http://127.0.0.1:18789",
    connect: { args: { url: SERVER, mode: "pelmo", authToken: "tok-1" }, trace: trace("pelmo", `${PLAIN}, hasToken=true`) },
  },
  {
    name: "self-hosted pelmo at its address",
    settings: { mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: "http://pelmo.example" },
    login: IN,
    route: "localAgent",
    localAgent: "http://pelmo.example",
  },
  {
    name: "self-hosted pelmo without an address",
    settings: { mode: "pelmo", pelmoSubMode: "selfhosted" },
    login: IN,
    route: "server",
    connect: {
      args: { url: SERVER, mode: "pelmo", authToken: "tok-1" },
      trace: trace("pelmo", "builtinSubMode=free, subMode=deploy, pelmoSubMode=selfhosted, isByok=false, hasToken=true"),
    },
  },
  {
    name: "deployed pelmo agent, both ports 0",
    settings: { mode: "pelmo", agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true, localAgentPort: 0, localPelmoPort: 0 },
    login: IN,
    route: "localAgent",
    localAgent: "http://127.0.0.1:8088",
    start: { name: "start_local_pelmo", args: { port: 8088 }, bridge: "agentBridgeEnabled" },
  },
  {
    name: "deployed pelmo known installed by pelmo's flag, on pelmo's port",
    settings: {
      mode: "pelmo",
      agentSubMode: "deploy",
      deployTemplateId: "pelmo",
      localPelmoInstalled: true,
      localAgentPort: 0,
      localPelmoPort: 9100,
      agentBridgeEnabled: true,
    },
    login: IN,
    route: "localAgent",
    localAgent: "http://127.0.0.1:9100",
    start: { name: "start_local_pelmo", args: { port: 9100 }, bridge: "pelmoBridgeEnabled" },
    pelmoBridge: "http://127.0.0.1:9100",
  },
  {
    name: "pelmo at the agent's address",
    settings: { mode: "pelmo", agentUrl: "http://agent.example:8000" },
    login: IN,
    route: "localAgent",
    gateway: { url: "http://agent.example:8000", token: "", sessionKey: "quorvik-u1" },
    localAgent: "http://agent.example:8000",
  },
  {
    name: "the agent mode",
    settings: { mode: "agent", agentUrl: "ws://x" },
    login: IN,
    route: "server",
    gateway: { url: "ws://x", token: "", sessionKey: "quorvik-u1" },
    localAgent: "ws://x",
    connect: { args: { url: SERVER, mode: "agent", authToken: "tok-1" }, trace: trace("agent", `${PLAIN}, hasToken=true`) },
  },
  {
    name: "the OpenClaw bridge with only the agent's token",
    settings: { mode: "openclaw", agentBridgeEnabled: true, agentToken: "at" },
    login: IN,
    route: "server",
    openclawBridge: { gatewayUrl: "ws://localhost:18789", gatewayToken: "" },
    connect: { args: { url: SERVER, mode: "openclaw", authToken: "tok-1" }, trace: trace("openclaw", `${PLAIN}, hasToken=true`) },
  },
];

const NOTHING = { gateway: null, localAgent: null, start: null, openclawBridge: null, pelmoBridge: null, connect: null };

function expected(row: Row): Decisions {
  const { name: _name, settings: _settings, login: _login, ...decisions } = row;
  return { ...NOTHING, ...decisions };
}

const settingsOf = (row: Row): KeptSettings => ({ ...defaultKeptSettings(), serverUrl: SERVER, ...row.settings });

// --- the places ---

function agentRoutesOf(s: KeptSettings, login: Login): Pick<Decisions, "route" | "gateway" | "localAgent"> {
  const gateways: Array<{ url: string; token: string; client: RouteGatewayClient }> = [];
  const locals: string[] = [];
  const routes = createAgentRoutes({
    settings: () => s,
    auth: () => login,
    createGatewayClient: (url, token) => {
      const client: RouteGatewayClient = {
        sessionKey: "",
        isConnected: false,
        onConnectionChange: null,
        onPairingError: null,
        onPush: null,
        listSkills: async () => [],
        disconnect() {},
        ensureConnected: async () => {},
        sendChat: async () => {},
      };
      gateways.push({ url, token, client });
      return client;
    },
    createLocalAgentClient: (url): LocalAgentChatClient => {
      locals.push(url);
      return { checkHealth: async () => true, sendChat: async () => {} };
    },
  });
  const route = routes.getState().route;
  const gateway = routes.getState().getGatewayClient();
  const local = routes.getState().getLocalAgentClient();
  routes.getState().dispose();
  const made = gateways.at(-1);
  return {
    route,
    gateway: gateway && made ? { url: made.url, token: made.token, sessionKey: made.client.sessionKey } : null,
    localAgent: local ? locals.at(-1)! : null,
  };
}

function phoneBridgesOf(s: KeptSettings, login: Login): Pick<Decisions, "openclawBridge" | "pelmoBridge"> {
  let openclaw: OpenClawBridgeConfig | null = null;
  let pelmo: PelmoBridgeConfig | null = null;
  const quiet = { onStatusChange: null, start() {}, stop() {} };
  const bridges = createPhoneBridges({
    settings: () => s,
    auth: () => login,
    createOpenClawBridge: (c) => ((openclaw = c), { ...quiet }),
    createPelmoBridge: (c) => ((pelmo = c), { ...quiet }),
  });
  bridges.getState().refresh();
  bridges.getState().stop();
  const o = openclaw as OpenClawBridgeConfig | null;
  const p = pelmo as PelmoBridgeConfig | null;
  return {
    openclawBridge: o ? { gatewayUrl: o.gatewayUrl, gatewayToken: o.gatewayToken } : null,
    pelmoBridge: p ? p.pelmoBaseUrl : null,
  };
}

const BRIDGE_SWITCHES = ["agentBridgeEnabled", "bridgeEnabled", "pelmoBridgeEnabled"] as const;

async function startOf(s: KeptSettings, login: Login): Promise<Decisions["start"]> {
  const store = createSettingsStore(() => new MemoryStorage());
  store.setState(s);
  const starts: Array<{ name: string; args: unknown }> = [];
  await autoStart({
    call: ((name: string, args?: unknown) => {
      if (name.startsWith("start_local_")) starts.push({ name, args });
      return Promise.resolve(null);
    }) as Parameters<typeof autoStart>[0]["call"],
    settings: () => store.getState(),
    auth: () => login,
    setLocalAgentReachable: () => {},
    log: () => {},
  });
  if (starts.length === 0) return null;
  const turnedOn = BRIDGE_SWITCHES.filter((field) => !s[field] && store.getState()[field]);
  return { ...starts[0], bridge: turnedOn[0] ?? null };
}

/** The shell's connect of the server route, for these settings and login. */
async function connectOf(s: KeptSettings, login: Login): Promise<Decisions["connect"]> {
  native.calls = [];
  serverRoute.setState({ connected: false, connecting: false, sessionId: null, error: null });
  useAuth.setState(login);
  // No phone bridge runs here: they would reach for the server.
  useSettings.setState({ ...s, agentBridgeEnabled: false, bridgeEnabled: false, pelmoBridgeEnabled: false });
  const stop = startChatRuntime();
  native.pick!(SERVER);
  await vi.advanceTimersByTimeAsync(600);
  const refused = shellState.getState().localError;
  stop();
  const connects = native.calls.filter((c) => c.name === "connect_server");
  if (refused !== null) return connects.length === 0 ? { refused } : { refused: `${refused}, yet it connected` };
  if (connects.length !== 1) return null;
  const args = Object.fromEntries(
    Object.entries(connects[0].args as Record<string, unknown>).filter(([key, value]) => key !== "onEvent" && value !== null && value !== undefined),
  );
  const lines = native.calls.flatMap((c) => {
    const msg = (c.args as { msg?: unknown } | undefined)?.msg;
    return c.name === "frontend_log" && typeof msg === "string" && msg.startsWith("handleConnect:") ? [msg] : [];
  });
  return { args, trace: lines.join(" | ") };
}

async function placesDecide(row: Row): Promise<Decisions> {
  const s = settingsOf(row);
  const routes = agentRoutesOf(s, row.login);
  return {
    ...routes,
    start: await startOf(s, row.login),
    ...phoneBridgesOf(s, row.login),
    connect: routes.route === "server" ? await connectOf(s, row.login) : null,
  };
}

describe("what the connection settings decide, in the places that act on them", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each(ROWS.map((row) => [row.name, row] as const))("%s", async (_name, row) => {
    expect(await placesDecide(row)).toEqual(expected(row));
  });
});

describe("the connection profile", () => {
  it.each(ROWS.map((row) => [row.name, row] as const))("%s", (_name, row) => {
    const s = settingsOf(row);
    const want = expected(row);
    const profile = connectionProfile(s);
    expect(profile.route).toBe(want.route);
    expect(gatewayTarget(s)).toEqual(want.gateway ? { url: want.gateway.url, token: want.gateway.token } : { url: "", token: expect.any(String) });
    expect(localAgentBaseUrl(s)).toBe(want.localAgent ?? "");
    const start = want.start && { agent: want.start.name.replace("start_local_", ""), port: (want.start.args as { port: number }).port };
    expect(profile.start && { agent: profile.start.agent, port: profile.start.port }).toEqual(start);
    // What the settings ask of the bridges: they run only with a login.
    if (row.login.isLoggedIn) {
      expect(profile.openclawBridge).toEqual(want.openclawBridge);
      expect(profile.pelmoBridge?.pelmoBaseUrl ?? null).toBe(want.pelmoBridge);
    }
    if (profile.route === "gateway") expect({ url: profile.url, token: profile.token }).toEqual(gatewayTarget(s));
    if (profile.route === "localAgent") expect(profile.url).toBe(localAgentBaseUrl(s));
    if (profile.route === "server") {
      expect(profile).toMatchObject({ serverUrl: SERVER, mode: s.mode, loginRequired: s.mode === "openclaw" });
      const args = want.connect && "args" in want.connect ? want.connect.args : {};
      expect(profile.byok).toEqual(args.model === undefined ? null : { apiKey: args.apiKey ?? "", model: args.model });
    }
  });

  it.each<[string, Partial<KeptSettings>, "local" | "remote", string]>([
    ["the deployed agent", { agentSubMode: "deploy", localAgentInstalled: true, localAgentPort: 19999 }, "local", "ws://localhost:18789"],
    ["the agent's address, though it names this computer", { agentUrl: "ws://localhost:18789" }, "remote", "ws://localhost:18789"],
    ["self-hosted here, installed", { openclawSubMode: "selfhosted", selfhostedType: "local", localOpenclawInstalled: true }, "local", "ws://localhost:18789"],
    ["self-hosted here, not installed", { openclawSubMode: "selfhosted", selfhostedType: "local", openclawUrl: "ws://127.0.0.1:18800" }, "remote", "ws://127.0.0.1:18800"],
    ["self-hosted elsewhere, with OpenClaw installed here", { openclawSubMode: "selfhosted", openclawUrl: "wss://gw", localOpenclawInstalled: true }, "remote", "wss://gw"],
    ["self-hosted without an address", { openclawSubMode: "selfhosted" }, "remote", ""],
  ])("the gateway of %s is %s", (_name, change, place, url) => {
    const profile = connectionProfile({ ...defaultKeptSettings(), mode: "openclaw", ...change });
    expect(profile).toMatchObject({ route: "gateway", place, url });
  });
});
