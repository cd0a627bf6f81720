import { beforeEach, describe, expect, it } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import { autoStart, checkInstalled, launchAgents, refreshHostedStatus, updateLocalOpenclawKey, type KeyPlace, type LaunchAuth, type LaunchDeps } from "../src/shell/launch";
import { createSettingsStore } from "../src/stores/settings";
import type { SettingsFields } from "../src/stores/settings_fields";

interface Recorded {
  name: string;
  args: unknown;
}

function setup(fields: Partial<SettingsFields>, auth: Partial<LaunchAuth> = {}) {
  const store = createSettingsStore(() => new MemoryStorage());
  store.setState(fields);
  const calls: Recorded[] = [];
  const answers = new Map<string, (args: unknown) => Promise<unknown>>();
  const logs: string[] = [];
  let reachable: boolean | null = null;
  const login: LaunchAuth = { isLoggedIn: true, authToken: "tok-1", userId: "u1", ...auth };
  const deps: LaunchDeps = {
    call: ((name: string, args?: unknown) => {
      calls.push({ name, args });
      const answer = answers.get(name);
      return answer ? answer(args) : Promise.resolve(null);
    }) as LaunchDeps["call"],
    settings: () => store.getState(),
    auth: () => login,
    setLocalAgentReachable: (r) => {
      reachable = r;
    },
    log: (...parts) => logs.push(parts.map(String).join(" ")),
  };
  return {
    store,
    calls,
    logs,
    deps,
    login,
    reachable: () => reachable,
    answer(name: string, fn: (args: unknown) => Promise<unknown>) {
      answers.set(name, fn);
    },
    starts: () => calls.filter((c) => c.name.startsWith("start_local_")),
  };
}

describe("the automatic start of a local agent", () => {
  const deployed = { agentSubMode: "deploy", localAgentInstalled: true, localAgentAutoStart: true } as const;
  it.each([
    ["deployed OpenClaw", { ...deployed, mode: "openclaw", deployTemplateId: "openclaw", localAgentPort: 0 }, "start_local_openclaw", { port: 18789, userId: "u1" }],
    ["deployed OpenClaw on its port", { ...deployed, mode: "openclaw", deployTemplateId: "openclaw", localAgentPort: 19000 }, "start_local_openclaw", { port: 19000, userId: "u1" }],
    ["deployed pelmo", { ...deployed, mode: "pelmo", deployTemplateId: "pelmo", localAgentPort: 0 }, "start_local_pelmo", { port: 8088 }],
    [
      "a local OpenClaw of the older settings",
      { mode: "openclaw", agentSubMode: "direct", localOpenclawInstalled: true, localOpenclawAutoStart: true, openclawSubMode: "selfhosted", selfhostedType: "local", localOpenclawPort: 0 },
      "start_local_openclaw",
      { port: 18789, userId: "u1" },
    ],
    [
      "a local pelmo of the older settings",
      { mode: "pelmo", agentSubMode: "direct", localPelmoInstalled: true, localPelmoAutoStart: true, pelmoSubMode: "deploy", localPelmoPort: 8099 },
      "start_local_pelmo",
      { port: 8099 },
    ],
  ] as const)("starts %s", async (_name, fields, command, args) => {
    const t = setup(fields as Partial<SettingsFields>);
    await autoStart(t.deps);
    expect(t.starts()).toEqual([{ name: command, args }]);
  });

  it.each([
    ["another mode than the agent's", { ...deployed, mode: "builtin", deployTemplateId: "openclaw" }],
    ["auto-start off", { ...deployed, localAgentAutoStart: false, mode: "openclaw", deployTemplateId: "openclaw" }],
    ["not installed", { ...deployed, localAgentInstalled: false, mode: "pelmo", deployTemplateId: "pelmo" }],
    ["a remote OpenClaw", { mode: "openclaw", agentSubMode: "direct", localOpenclawInstalled: true, localOpenclawAutoStart: true, openclawSubMode: "deploy", deployType: "cloud" }],
  ] as const)("starts nothing with %s", async (_name, fields) => {
    const t = setup(fields as Partial<SettingsFields>);
    await autoStart(t.deps);
    expect(t.starts()).toEqual([]);
  });

  it("turns the phone bridge on for a logged-in user, and marks the local agent reachable", async () => {
    const t = setup({ ...deployed, mode: "pelmo", deployTemplateId: "pelmo", localAgentAutoBridge: true, agentBridgeEnabled: false });
    await autoStart(t.deps);
    expect(t.reachable()).toBe(true);
    expect(t.store.getState().agentBridgeEnabled).toBe(true);

    const out = setup({ ...deployed, mode: "openclaw", deployTemplateId: "openclaw", localAgentAutoBridge: true, agentBridgeEnabled: false }, { isLoggedIn: false, authToken: "", userId: "" });
    await autoStart(out.deps);
    expect(out.starts()).toEqual([{ name: "start_local_openclaw", args: { port: 18789 } }]);
    expect(out.store.getState().agentBridgeEnabled).toBe(false);
  });

  const agents = [
    ["deployed OpenClaw", "start_local_openclaw", { ...deployed, mode: "openclaw", deployTemplateId: "openclaw", localAgentAutoBridge: true, agentBridgeEnabled: false }],
    ["deployed pelmo", "start_local_pelmo", { ...deployed, mode: "pelmo", deployTemplateId: "pelmo", localAgentAutoBridge: true, agentBridgeEnabled: false }],
    [
      "a local OpenClaw of the older settings",
      "start_local_openclaw",
      { mode: "openclaw", agentSubMode: "direct", localOpenclawInstalled: true, localOpenclawAutoStart: true, openclawSubMode: "selfhosted", selfhostedType: "local", localOpenclawAutoBridge: true, bridgeEnabled: false },
    ],
    [
      "a local pelmo of the older settings",
      "start_local_pelmo",
      { mode: "pelmo", agentSubMode: "direct", localPelmoInstalled: true, localPelmoAutoStart: true, pelmoSubMode: "deploy", localPelmoAutoBridge: true, pelmoBridgeEnabled: false },
    ],
  ] as const;
  const bridges = (t: ReturnType<typeof setup>) => {
    const s = t.store.getState();
    return [s.agentBridgeEnabled, s.bridgeEnabled, s.pelmoBridgeEnabled];
  };
  it.each(agents.flatMap(([name, command, fields]) => [
    [name, "another user", command, fields, { userId: "u2", authToken: "tok-2" }],
    [name, "nobody", command, fields, { isLoggedIn: false, userId: "", authToken: "" }],
  ]))("leaves the phone bridges off when the login changed while %s started (%s logged in)", async (_name, _who, command, fields, after) => {
    const t = setup(fields as Partial<SettingsFields>);
    t.answer(command, async () => {
      Object.assign(t.login, after);
      return "started";
    });
    await autoStart(t.deps);
    expect(t.starts()).toHaveLength(1);
    expect(bridges(t)).toEqual([false, false, false]);
  });

  it.each(agents)("turns the phone bridge on for the user still logged in after %s started", async (_name, command, fields) => {
    const t = setup(fields as Partial<SettingsFields>);
    t.answer(command, async () => "started");
    await autoStart(t.deps);
    expect(bridges(t).filter(Boolean)).toHaveLength(1);
  });

  it("logs a failed start and goes on", async () => {
    const t = setup({ ...deployed, mode: "pelmo", deployTemplateId: "pelmo" });
    t.answer("start_local_pelmo", () => Promise.reject("Failed to start Pelmo: no venv"));
    await autoStart(t.deps);
    expect(t.logs).toEqual(["[App] Auto-start local Pelmo failed: Failed to start Pelmo: no venv"]);
    expect(t.reachable()).toBe(null);
  });
});

describe("the launch", () => {
  it("starts the agent on what the installed checks answer, not on the flags of the last run", async () => {
    const t = setup({ agentSubMode: "deploy", localAgentInstalled: false, localAgentAutoStart: true, mode: "openclaw", deployTemplateId: "openclaw" });
    let answer!: (installed: boolean) => void;
    t.answer("check_local_openclaw_installed", () => new Promise((resolve) => (answer = resolve)));
    t.answer("check_local_pelmo_installed", () => Promise.resolve(false));
    const launched = launchAgents(t.deps);
    await new Promise((r) => setTimeout(r, 0));
    // Nothing starts while a check is on its way.
    expect(t.starts()).toEqual([]);
    answer(true);
    await launched;
    expect(t.store.getState().localOpenclawInstalled).toBe(true);
    expect(t.store.getState().localAgentInstalled).toBe(true);
    expect(t.starts()).toEqual([{ name: "start_local_openclaw", args: { port: 18789, userId: "u1" } }]);
  });

  it("keeps the stored flags when a check fails, and asks for OpenClaw only with a user", async () => {
    const t = setup({ localPelmoInstalled: true, deployTemplateId: "pelmo" }, { isLoggedIn: false, authToken: "", userId: "" });
    t.answer("check_local_pelmo_installed", () => Promise.reject("boom"));
    await checkInstalled(t.deps);
    expect(t.calls.map((c) => c.name)).toEqual(["check_local_pelmo_installed"]);
    expect(t.store.getState().localPelmoInstalled).toBe(true);

    const p = setup({ deployTemplateId: "pelmo", localAgentInstalled: true });
    p.answer("check_local_pelmo_installed", () => Promise.resolve(false));
    p.answer("check_local_openclaw_installed", () => Promise.resolve(false));
    await checkInstalled(p.deps);
    expect(p.calls.find((c) => c.name === "check_local_openclaw_installed")?.args).toEqual({ userId: "u1" });
    // A false OpenClaw answer leaves the deployed agent's flag to pelmo's answer.
    expect(p.store.getState().localAgentInstalled).toBe(false);
  });
});

describe("the local OpenClaw's key", () => {
  let t: ReturnType<typeof setup>;
  let written: { place: KeyPlace | null };
  beforeEach(() => {
    t = setup({ localOpenclawInstalled: true, deployModelMode: "default", serverUrl: "wss://platform.zalto.chat/ws" });
    written = { place: null };
  });
  const proxy = "https://platform.zalto.chat/api/llm-proxy/v1";

  it("is the login, through the platform's proxy", async () => {
    await updateLocalOpenclawKey(t.deps, written);
    expect(t.calls).toEqual([
      { name: "update_local_openclaw_config", args: { provider: "deepseek", apiKey: "tok-1", model: "", baseUrl: proxy, userId: "u1" } },
    ]);
  });

  // At logout the settings have already moved to the logged-out ones (no
  // local OpenClaw there), and the user id is gone: the key is emptied in the
  // configuration the login was written to all the same.
  it.each([
    ["a user's own configuration", { userId: "u1" }, { baseUrl: proxy, userId: "u1" }],
    ["the shared configuration (no user id)", { userId: "" }, { baseUrl: proxy }],
  ] as const)("is written empty at logout into %s", async (_name, auth, place) => {
    Object.assign(t.login, auth);
    await updateLocalOpenclawKey(t.deps, written);
    t.store.setState({ localOpenclawInstalled: false, localAgentInstalled: false, serverUrl: "wss://other.example/ws" });
    Object.assign(t.login, { isLoggedIn: false, authToken: "", userId: "" });
    await updateLocalOpenclawKey(t.deps, written);
    expect(t.calls.map((c) => c.args)).toEqual([
      { provider: "deepseek", apiKey: "tok-1", model: "", ...place },
      { provider: "deepseek", apiKey: "", model: "", ...place },
    ]);
    // Once: a second logged-out change writes nothing more.
    await updateLocalOpenclawKey(t.deps, written);
    expect(t.calls).toHaveLength(2);
  });

  it("writes nothing at logout when no login was written", async () => {
    Object.assign(t.login, { isLoggedIn: false, authToken: "", userId: "" });
    await updateLocalOpenclawKey(t.deps, written);
    expect(t.calls).toEqual([]);
  });

  it("is left alone without a local OpenClaw or with a model of the user's own", async () => {
    for (const fields of [{ localOpenclawInstalled: false, localAgentInstalled: false }, { deployModelMode: "custom" }]) {
      const u = setup({ localOpenclawInstalled: true, deployModelMode: "default", ...fields });
      await updateLocalOpenclawKey(u.deps, { place: null });
      expect(u.calls).toEqual([]);
    }
  });

  it("logs a failed update", async () => {
    t.answer("update_local_openclaw_config", () => Promise.reject("Failed to write openclaw.json: denied"));
    await updateLocalOpenclawKey(t.deps, written);
    expect(t.logs).toEqual(["[App] Failed to update proxy config with new token: Failed to write openclaw.json: denied"]);
  });
});

describe("the hosted status", () => {
  function withAnswer(body: string) {
    const t = setup({ serverUrl: "wss://platform.zalto.chat/ws", hostedActivated: true, hostedQuotaUsed: 9 });
    const requests: unknown[] = [];
    t.deps.fetchText = (request) => {
      requests.push(request);
      return Promise.resolve(body);
    };
    return { t, requests };
  }

  it("stores an activated account's quota and state", async () => {
    const { t, requests } = withAnswer(JSON.stringify({ activated: true, account: { quotaUsed: 3, quotaTotal: 100, instanceStatus: "running" } }));
    await refreshHostedStatus(t.deps);
    expect(requests).toEqual([{ url: "https://platform.zalto.chat/hosted/status", method: "GET", authToken: "tok-1" }]);
    const s = t.store.getState();
    expect([s.hostedActivated, s.hostedQuotaUsed, s.hostedQuotaTotal, s.hostedInstanceStatus]).toEqual([true, 3, 100, "running"]);
  });

  it("drops an answer that comes after its login has gone", async () => {
    const { t } = withAnswer(JSON.stringify({ activated: true, account: { quotaUsed: 3, quotaTotal: 100, instanceStatus: "running" } }));
    const asked = refreshHostedStatus(t.deps);
    // Logged out while the request was on its way: the settings are the logged-out ones now.
    t.login.isLoggedIn = false;
    t.login.authToken = "";
    t.store.setState({ hostedActivated: false, hostedQuotaUsed: 0 });
    await asked;
    expect([t.store.getState().hostedActivated, t.store.getState().hostedQuotaUsed]).toEqual([false, 0]);
  });

  it.each([
    ["not activated", JSON.stringify({ activated: false }), false],
    ["activated without an account", JSON.stringify({ activated: true }), false],
    ["not JSON", "<html>502</html>", true],
    ["an error", JSON.stringify({ ok: false, error: "nope" }), true],
    ["activated given as a text", JSON.stringify({ activated: "yes", account: {} }), true],
    ["an account that is a list", JSON.stringify({ activated: true, account: [] }), true],
    ["a quota beyond JSON's numbers", '{"activated": true, "account": {"quotaUsed": 1e400}}', true],
    ["a state that is a number", JSON.stringify({ activated: true, account: { instanceStatus: 3 } }), true],
  ])("%s", async (_name, body, unchanged) => {
    const { t } = withAnswer(body);
    await refreshHostedStatus(t.deps);
    const s = t.store.getState();
    // Unchanged: still activated with the quota it had.
    expect([s.hostedActivated, s.hostedQuotaUsed]).toEqual(unchanged ? [true, 9] : [false, 9]);
  });
});
