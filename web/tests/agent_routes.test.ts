import { afterEach, describe, expect, it, vi } from "vitest";
import type { ChatCallbacks, LocalAgentChatClient } from "../src/protocols/chat_client";
import {
  bindAgentRoutes,
  createAgentRoutes,
  OPENCLAW_NOT_CONFIGURED,
  PELMO_NOT_CONFIGURED,
  PELMO_NOT_REACHABLE,
  type RouteAuth,
  type RouteGatewayClient,
} from "../src/stores/agent_routes";
import {
  gatewaySessionKey,
  gatewayTarget,
  localAgentBaseUrl,
  localAgentThreadId,
  selectRoute,
  type ConnectionSettings as RouteSettings,
} from "../src/stores/connection_profile";
import { defaultKeptSettings } from "../src/stores/settings_fields";

afterEach(() => vi.useRealTimers());

function settings(extra: Partial<RouteSettings> = {}): RouteSettings {
  return { ...defaultKeptSettings(), ...extra };
}

describe("route selection", () => {
  it.each<[string, Partial<RouteSettings>, string]>([
    ["builtin", { mode: "builtin" }, "server"],
    ["openclaw hosted", { mode: "openclaw", openclawSubMode: "deploy", deployType: "cloud" }, "server"],
    ["openclaw selfhosted, no URL", { mode: "openclaw", openclawSubMode: "selfhosted" }, "gateway"],
    ["openclaw local deploy installed", { mode: "openclaw", deployType: "local", localOpenclawInstalled: true }, "gateway"],
    ["openclaw local deploy not installed", { mode: "openclaw", deployType: "local" }, "server"],
    ["openclaw direct agent URL", { mode: "openclaw", agentUrl: "ws://x" }, "gateway"],
    ["openclaw deployed agent", { mode: "openclaw", agentSubMode: "deploy", localAgentInstalled: true }, "gateway"],
    ["pelmo deploy installed", { mode: "pelmo", localPelmoInstalled: true }, "localAgent"],
    ["pelmo deploy not installed", { mode: "pelmo" }, "server"],
    ["pelmo selfhosted URL", { mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: "http://p" }, "localAgent"],
    ["pelmo deployed agent", { mode: "pelmo", agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true }, "localAgent"],
    ["agent mode", { mode: "agent", agentUrl: "ws://x" }, "server"],
  ])("%s -> %s", (_name, extra, route) => {
    expect(selectRoute(settings(extra))).toBe(route);
  });

  it.each<[string, Partial<RouteSettings>, { url: string; token: string }]>([
    [
      "deployed agent: the fixed local address, whatever port",
      { agentSubMode: "deploy", localOpenclawInstalled: true, localOpenclawToken: "lt", localAgentPort: 1234, agentUrl: "ws://other" },
      { url: "ws://localhost:18789", token: "lt" },
    ],
    ["agent URL", { agentUrl: "ws://a", agentToken: "at", openclawUrl: "ws://o" }, { url: "ws://a", token: "at" }],
    [
      "selfhosted local",
      { openclawSubMode: "selfhosted", selfhostedType: "local", localOpenclawInstalled: true, localOpenclawToken: "lt" },
      { url: "ws://localhost:18789", token: "lt" },
    ],
    ["selfhosted remote", { openclawSubMode: "selfhosted", openclawUrl: "wss://r", openclawToken: "rt", localOpenclawInstalled: true }, { url: "wss://r", token: "rt" }],
    ["nothing", {}, { url: "", token: "" }],
  ])("gateway target: %s", (_name, extra, expected) => {
    expect(gatewayTarget(settings(extra))).toEqual(expected);
  });

  it.each<[Partial<RouteSettings>, string]>([
    [{ agentSubMode: "deploy", deployTemplateId: "pelmo", localPelmoInstalled: true, localAgentPort: 0, localPelmoPort: 9000 }, "http://127.0.0.1:9000"],
    [{ agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true, localAgentPort: 0, localPelmoPort: 0 }, "http://127.0.0.1:8088"],
    [{ agentUrl: "http://agent" }, "http://agent"],
    [{ localPelmoInstalled: true, localPelmoPort: 0 }, "http://127.0.0.1:8088"],
    [{ pelmoSubMode: "selfhosted", pelmoUrl: "http://p" }, "http://p"],
    [{}, ""],
  ])("local agent address %#", (extra, expected) => {
    expect(localAgentBaseUrl(settings(extra))).toBe(expected);
  });

  it("session key and thread id follow the login", () => {
    expect(gatewaySessionKey({ isLoggedIn: true, userId: "42" })).toBe("quorvik-42");
    expect(gatewaySessionKey({ isLoggedIn: false, userId: "" })).toBe("");
    expect(localAgentThreadId({ isLoggedIn: true, userId: "42" })).toBe("quorvik-pelmo-42");
    expect(localAgentThreadId({ isLoggedIn: false, userId: "" })).toBe("quorvik-pelmo-local");
  });
});

class FakeGateway implements RouteGatewayClient {
  sessionKey = "quorvik-session";
  isConnected = false;
  onConnectionChange: ((connected: boolean) => void) | null = null;
  onPairingError: ((text: string) => void) | null = null;
  onPush: ((text: string) => void) | null = null;
  connects = 0;
  disconnected = false;
  failWith: string | null = null;
  async listSkills() {
    return [];
  }
  constructor(
    readonly url: string,
    readonly token: string,
  ) {}
  async ensureConnected() {
    this.connects++;
    if (this.failWith) throw new Error(this.failWith);
    this.isConnected = true;
    this.onConnectionChange?.(true);
  }
  async sendChat(_text: string, callbacks: ChatCallbacks) {
    callbacks.onDone("");
  }
  disconnect() {
    this.disconnected = true;
    this.isConnected = false;
  }
}

class FakeLocal implements LocalAgentChatClient {
  healthy = true;
  checks = 0;
  constructor(readonly url: string) {}
  async checkHealth() {
    this.checks++;
    return this.healthy;
  }
  async sendChat(_t: string, _id: string, callbacks: ChatCallbacks) {
    callbacks.onDone("");
  }
}

function setUp(initial: Partial<RouteSettings>, auth: RouteAuth = { isLoggedIn: true, userId: "u1" }) {
  let current = settings(initial);
  let login = auth;
  const gateways: FakeGateway[] = [];
  const locals: FakeLocal[] = [];
  const routes = createAgentRoutes({
    settings: () => current,
    auth: () => login,
    createGatewayClient: (url, token) => {
      const g = new FakeGateway(url, token);
      gateways.push(g);
      return g;
    },
    createLocalAgentClient: (url) => {
      const l = new FakeLocal(url);
      locals.push(l);
      return l;
    },
  });
  return {
    routes,
    gateways,
    locals,
    set(extra: Partial<RouteSettings>) {
      current = { ...current, ...extra };
      routes.getState().refresh();
    },
    login(next: RouteAuth) {
      login = next;
    },
  };
}

describe("agent routes", () => {
  it("the gateway client: created on first need with the user's session key, kept, connected 1 s after", async () => {
    vi.useFakeTimers();
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://gw", openclawToken: "tk" });
    t.routes.getState().refresh();
    expect(t.gateways).toHaveLength(1);
    expect(t.gateways[0]).toMatchObject({ url: "wss://gw", token: "tk", sessionKey: "quorvik-u1" });
    expect(t.routes.getState().getGatewayClient()).toBe(t.gateways[0]);
    await vi.advanceTimersByTimeAsync(999);
    expect(t.gateways[0].connects).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.gateways[0].connects).toBe(1);
    expect(t.routes.getState()).toMatchObject({ route: "gateway", gatewayConnected: true, gatewayError: null });
  });

  it("a pairing refusal stays shown after the close that follows it", async () => {
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://gw" });
    const client = t.routes.getState().getGatewayClient() as FakeGateway;
    client.failWith = "Device not yet paired.";
    client.onPairingError?.("Device not yet paired.");
    client.onConnectionChange?.(false);
    await t.routes.getState().connect();
    expect(t.routes.getState()).toMatchObject({ gatewayConnected: false, gatewayError: "Device not yet paired." });
    client.failWith = null;
    await t.routes.getState().connect();
    expect(t.routes.getState()).toMatchObject({ gatewayConnected: true, gatewayError: null });
  });

  it("no URL: the configuration error and no client", async () => {
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted" });
    expect(t.routes.getState().getGatewayClient()).toBeNull();
    await t.routes.getState().connect();
    expect(t.routes.getState().gatewayError).toBe(OPENCLAW_NOT_CONFIGURED);
    expect(t.gateways).toHaveLength(0);
  });

  it("leaving the route disconnects and forgets the client; a new address makes a new one", () => {
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://a" });
    const first = t.routes.getState().getGatewayClient() as FakeGateway;
    first.onConnectionChange?.(true);
    t.set({ openclawUrl: "wss://b" });
    expect(first.disconnected).toBe(true);
    expect(t.gateways.map((g) => g.url)).toEqual(["wss://a", "wss://b"]);
    // A late event of the old client changes nothing.
    first.onConnectionChange?.(true);
    expect(t.routes.getState().gatewayConnected).toBe(false);
    t.set({ mode: "builtin" });
    expect(t.gateways[1].disconnected).toBe(true);
    expect(t.routes.getState()).toMatchObject({ route: "server", gatewayConnected: false, gatewayError: null });
    expect(t.routes.getState().getGatewayClient()).not.toBeNull(); // asked for, it is made again
  });

  it("a new login token drops the gateway client and builds one for the new user", () => {
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://a" });
    const first = t.routes.getState().getGatewayClient() as FakeGateway;
    t.login({ isLoggedIn: true, userId: "u2" });
    t.routes.getState().resetForNewToken();
    expect(first.disconnected).toBe(true);
    expect(t.gateways.at(-1)?.sessionKey).toBe("quorvik-u2");
  });

  it("pushes of the current client reach the session's handler", () => {
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://a" });
    const pushes: string[] = [];
    t.routes.getState().setOnPush((text) => pushes.push(text));
    t.routes.getState().getGatewayClient()?.onPush?.("hello");
    expect(pushes).toEqual(["hello"]);
  });

  it("the local agent: health checked 1 s after the route is chosen, and its result kept", async () => {
    vi.useFakeTimers();
    const t = setUp({ mode: "pelmo", localPelmoInstalled: true, localPelmoPort: 9001 });
    t.routes.getState().refresh();
    expect(t.locals.map((l) => l.url)).toEqual(["http://127.0.0.1:9001"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.routes.getState()).toMatchObject({ route: "localAgent", localAgentReachable: true, localError: null });
    t.locals[0].healthy = false;
    t.routes.getState().setLocalAgentReachable(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(t.locals[0].checks).toBe(2);
    expect(t.routes.getState()).toMatchObject({ localAgentReachable: false, localError: PELMO_NOT_REACHABLE });
    // A failed check is not repeated by itself.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(t.locals[0].checks).toBe(2);
    t.set({ mode: "builtin" });
    expect(t.routes.getState()).toMatchObject({ route: "server", localAgentReachable: false, localError: null });
  });

  it("the local agent without an address", async () => {
    const t = setUp({ mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: "http://p" });
    t.set({ pelmoUrl: "" });
    expect(t.routes.getState().route).toBe("server");
    const u = setUp({ mode: "pelmo", agentUrl: "http://a" });
    u.set({ agentUrl: "" });
    await u.routes.getState().connect();
    expect(u.routes.getState().getLocalAgentClient()).toBeNull();
    const v = setUp({ mode: "pelmo", agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true });
    expect(v.routes.getState().getLocalAgentClient()).not.toBeNull();
    expect(PELMO_NOT_CONFIGURED).toBe("Pelmo URL not configured");
  });

  it("dispose ends the clients and the timers", async () => {
    vi.useFakeTimers();
    const t = setUp({ mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://a" });
    t.routes.getState().refresh();
    t.routes.getState().dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.gateways[0].connects).toBe(0);
    expect(t.gateways[0].disconnected).toBe(true);
  });
});

describe("bindAgentRoutes", () => {
  it("follows the page's settings and login stores until unbound", async () => {
    const { useSettings } = await import("../src/stores/settings");
    const { useAuth } = await import("../src/stores/auth");
    const routes = createAgentRoutes({ settings: () => useSettings.getState(), auth: () => useAuth.getState() });
    const unbind = bindAgentRoutes(routes, { settings: useSettings, auth: useAuth });
    expect(routes.getState().route).toBe("server");
    useSettings.getState().setMode("openclaw");
    useSettings.getState().setOpenclawSubMode("selfhosted");
    expect(routes.getState().route).toBe("gateway");
    unbind();
    routes.getState().dispose();
    useSettings.getState().setMode("builtin");
    expect(routes.getState().route).toBe("gateway");
  });
});
