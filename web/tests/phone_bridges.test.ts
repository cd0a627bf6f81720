import { describe, expect, it, vi } from "vitest";
import type { ConnectionSettings } from "../src/stores/connection_profile";
import { createPhoneBridges, openclawBridgeConfig, pelmoBridgeConfig, type PhoneBridge } from "../src/stores/phone_bridges";
import { defaultKeptSettings } from "../src/stores/settings_fields";

describe("phone bridge inputs", () => {
  const auth = { isLoggedIn: true, authToken: "tk" };
  it.each<[string, Partial<ConnectionSettings & { bridgeEnabled: boolean; agentBridgeEnabled: boolean; pelmoBridgeEnabled: boolean }>, object | null]>([
    ["off", { mode: "openclaw" }, null],
    ["on, other mode", { mode: "pelmo", bridgeEnabled: true }, null],
    ["on, only remote gateways' tokens", { mode: "openclaw", bridgeEnabled: true, openclawToken: "o", agentToken: "a" }, { gatewayUrl: "ws://localhost:18789", gatewayToken: "" }],
    ["agent bridge, the local token", { mode: "openclaw", agentBridgeEnabled: true, localOpenclawToken: "l", openclawToken: "o" }, { gatewayToken: "l" }],
    ["no token at all", { mode: "openclaw", bridgeEnabled: true }, { gatewayToken: "" }],
    // A gateway the user named at the local gateway's own address is the one there: its token goes.
    ["the agent's gateway at the local address", { mode: "openclaw", agentBridgeEnabled: true, agentUrl: "ws://localhost:18789", agentToken: "a" }, { gatewayToken: "a" }],
    ["an older gateway at the local address", { mode: "openclaw", bridgeEnabled: true, openclawUrl: "ws://127.0.0.1:18789/", openclawToken: "o", agentToken: "a" }, { gatewayToken: "o" }],
    ["the local token before a given one", { mode: "openclaw", bridgeEnabled: true, localOpenclawToken: "l", agentUrl: "ws://localhost:18789", agentToken: "a" }, { gatewayToken: "l" }],
    ["another port of this computer", { mode: "openclaw", bridgeEnabled: true, agentUrl: "ws://localhost:18790", agentToken: "a" }, { gatewayToken: "" }],
    ["another host on the same port", { mode: "openclaw", bridgeEnabled: true, agentUrl: "ws://localhost.example:18789", agentToken: "a" }, { gatewayToken: "" }],
  ])("OpenClaw: %s", (_name, extra, expected) => {
    const config = openclawBridgeConfig({ ...defaultKeptSettings(), serverUrl: "wss://p/ws", ...extra }, auth);
    if (expected === null) expect(config).toBeNull();
    else expect(config).toMatchObject({ serverUrl: "wss://p/ws", authToken: "tk", ...expected });
  });

  it("needs a login with a token", () => {
    const s = { ...defaultKeptSettings(), mode: "openclaw", bridgeEnabled: true };
    expect(openclawBridgeConfig(s, { isLoggedIn: false, authToken: "tk" })).toBeNull();
    expect(openclawBridgeConfig(s, { isLoggedIn: true, authToken: "" })).toBeNull();
  });

  it.each<[Partial<ReturnType<typeof defaultKeptSettings>>, string | null]>([
    [{ mode: "pelmo", pelmoBridgeEnabled: true, localAgentPort: 0, localPelmoPort: 9100 }, "http://127.0.0.1:9100"],
    [{ mode: "pelmo", agentBridgeEnabled: true, localAgentPort: 8800 }, "http://127.0.0.1:8800"],
    [{ mode: "pelmo", agentBridgeEnabled: true, localAgentPort: 0, localPelmoPort: 0 }, "http://127.0.0.1:8088"],
    [{ mode: "openclaw", pelmoBridgeEnabled: true }, null],
  ])("pelmo %#", (extra, expected) => {
    const config = pelmoBridgeConfig({ ...defaultKeptSettings(), ...extra }, auth);
    expect(config?.pelmoBaseUrl ?? null).toBe(expected);
  });
});

describe("phone bridges", () => {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  type Any = any;
  class FakeBridge<S> implements PhoneBridge<S> {
    onStatusChange: ((status: S) => void) | null = null;
    started = 0;
    stopped = 0;
    constructor(
      readonly config: object,
      private readonly startResult: () => void | Promise<void> = () => {},
    ) {}
    start() {
      this.started++;
      return this.startResult();
    }
    stop() {
      this.stopped++;
    }
  }

  function harness(pelmoStart?: () => Promise<void>) {
    let s = { ...defaultKeptSettings(), serverUrl: "wss://p/ws" };
    let auth = { isLoggedIn: true, authToken: "tk" };
    const openclaw: FakeBridge<Any>[] = [];
    const pelmo: FakeBridge<Any>[] = [];
    const bridges = createPhoneBridges({
      settings: () => s,
      auth: () => auth,
      createOpenClawBridge: (c) => {
        const b = new FakeBridge<Any>(c);
        openclaw.push(b);
        return b;
      },
      createPelmoBridge: (c) => {
        const b = new FakeBridge<Any>(c, pelmoStart);
        pelmo.push(b);
        return b;
      },
    });
    return {
      bridges,
      openclaw,
      pelmo,
      set(extra: Partial<typeof s>) {
        s = { ...s, ...extra };
        bridges.getState().refresh();
      },
      login(next: typeof auth) {
        auth = next;
        bridges.getState().refresh();
      },
    };
  }

  it("one bridge per kind: a changed input stops the old one before the new one starts; others leave it running", () => {
    const h = harness();
    h.set({ mode: "openclaw", bridgeEnabled: true });
    expect(h.openclaw).toHaveLength(1);
    expect(h.openclaw[0].started).toBe(1);
    h.set({ locale: "en" });
    expect(h.openclaw).toHaveLength(1);
    h.login({ isLoggedIn: true, authToken: "tk2" });
    expect(h.openclaw).toHaveLength(2);
    expect(h.openclaw[0].stopped).toBe(1);
    expect(h.openclaw[1].config).toMatchObject({ authToken: "tk2" });
    h.set({ mode: "pelmo", pelmoBridgeEnabled: true });
    expect(h.openclaw[1].stopped).toBe(1);
    expect(h.pelmo).toHaveLength(1);
    h.login({ isLoggedIn: false, authToken: "" });
    expect(h.pelmo[0].stopped).toBe(1);
    expect(h.pelmo).toHaveLength(1);
  });

  it("keeps the running bridge's reports and forgets a stopped one's", () => {
    const h = harness();
    h.set({ mode: "openclaw", bridgeEnabled: true });
    const first = h.openclaw[0];
    const report = first.onStatusChange!;
    report({ serverConnected: true, gatewayConnected: false, bridgeId: "b1", error: null });
    expect(h.bridges.getState().openclawStatus).toMatchObject({ bridgeId: "b1" });
    h.set({ localOpenclawToken: "new" });
    expect(h.bridges.getState().openclawStatus).toBeNull();
    report({ serverConnected: false, gatewayConnected: false, bridgeId: null, error: null });
    expect(h.bridges.getState().openclawStatus).toBeNull();
    h.bridges.getState().stop();
    expect(h.openclaw[1].stopped).toBe(1);
    expect(h.bridges.getState().openclawStatus).toBeNull();
  });

  it("a pelmo bridge that fails to start shows both flags down and the error", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const h = harness(() => Promise.reject(new Error("Server connection closed")));
    h.set({ mode: "pelmo", agentBridgeEnabled: true });
    await vi.waitFor(() =>
      expect(h.bridges.getState().pelmoStatus).toEqual({
        serverConnected: false,
        pelmoReachable: false,
        bridgeId: null,
        error: "Server connection closed",
      }),
    );
    expect(warn).toHaveBeenCalledWith("[Pelmo Bridge] Failed to start:", "Server connection closed");
    warn.mockRestore();
  });
});
