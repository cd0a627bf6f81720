import { afterEach, describe, expect, it } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import { RETIRED_SERVERS, PLATFORM_HOST, DEFAULT_SERVER_URL, SECURE_SERVER_URL } from "../src/platform_api/deployment";
import { createSettingsStore, currentSettingsKey, settingsKey } from "../src/stores/settings";
import { defaultKeptSettings, KEPT_FIELDS, migrateSettings } from "../src/stores/settings_fields";

function setup(items: Record<string, unknown> = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(items)) storage.setItem(k, typeof v === "string" ? v : JSON.stringify(v));
  const store = createSettingsStore(() => storage);
  return { storage, store };
}

function stored(storage: MemoryStorage, key: string) {
  const raw = storage.getItem(key);
  return raw === null ? null : JSON.parse(raw);
}

afterEach(() => {
  delete globalThis.__QUORVIK_PLATFORM_URL__;
});

describe("persisting", () => {
  it("writes nothing until the first change, then the whole record with version 11", () => {
    const { storage, store } = setup();
    expect(storage.length).toBe(0);
    store.getState().setApiKey("sk-1");
    const raw = storage.getItem("quorvik-settings")!;
    const record = JSON.parse(raw);
    expect(Object.keys(record)).toEqual(["state", "version"]);
    expect(record.version).toBe(11);
    expect(Object.keys(record.state)).toEqual([...KEPT_FIELDS]);
    expect(KEPT_FIELDS).toHaveLength(44);
    expect(record.state.apiKey).toBe("sk-1");
    expect(record.state).not.toHaveProperty("personalizationEnabled");
  });

  it("offers one setter per field plus setHostedQuota", () => {
    const { store } = setup();
    store.getState().setLocalPelmoPort(9000);
    store.getState().setPersonalizationEnabled(false);
    store.getState().setHostedQuota(3, 10);
    expect(store.getState()).toMatchObject({
      localPelmoPort: 9000,
      personalizationEnabled: false,
      hostedQuotaUsed: 3,
      hostedQuotaTotal: 10,
    });
  });
});

describe("resetForLogout", () => {
  it("resets the hosted instance and the installed flags in one write, and nothing else", () => {
    const { storage, store } = setup();
    const state = store.getState();
    state.setHostedActivated(true);
    state.setHostedQuota(3, 10);
    state.setHostedInstanceStatus("running");
    state.setLocalOpenclawInstalled(true);
    state.setLocalAgentInstalled(true);
    state.setApiKey("sk-1");
    state.setLocale("en");
    let writes = 0;
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (key, value) => {
      writes += 1;
      setItem(key, value);
    };
    store.getState().resetForLogout();
    expect(writes).toBe(1);
    const expected = {
      hostedActivated: false,
      hostedQuotaUsed: 0,
      hostedQuotaTotal: 0,
      hostedInstanceStatus: "",
      localOpenclawInstalled: false,
      localAgentInstalled: false,
      apiKey: "sk-1",
      locale: "en",
    };
    expect(store.getState()).toMatchObject(expected);
    expect(stored(storage, "quorvik-settings").state).toMatchObject(expected);
  });
});

describe("loading", () => {
  it("merges a current record over the defaults", () => {
    const { store, storage } = setup({ "quorvik-settings": { state: { mode: "pelmo", locale: "en" }, version: 11 } });
    expect(store.getState().mode).toBe("pelmo");
    expect(store.getState().locale).toBe("en");
    expect(store.getState().provider).toBe("deepseek");
    // Nothing was written back.
    expect(stored(storage, "quorvik-settings").state).toEqual({ mode: "pelmo", locale: "en" });
  });

  it("migrates an older record and writes it back at once", () => {
    const { store, storage } = setup({
      "quorvik-settings": {
        state: { mode: "openclaw", openclawUrl: "ws://127.0.0.1:18789", openclawSubMode: "selfhosted", selfhostedType: "local", localOpenclawPort: 0 },
        version: 10,
      },
    });
    expect(store.getState()).toMatchObject({ agentSubMode: "direct", agentUrl: "ws://localhost:18789" });
    expect(stored(storage, "quorvik-settings").version).toBe(11);
  });

  it("reads a newer release's record without writing it back", () => {
    const newer = {
      state: { mode: "desktop", openclawUrl: "", openclawSubMode: "selfhosted", futureField: [1, 2] },
      version: 12,
    };
    const { store, storage } = setup({ "quorvik-settings": newer });
    // Steps of every other version ran, in memory only.
    expect(store.getState()).toMatchObject({
      mode: "builtin",
      builtinSubMode: "byok",
      openclawSubMode: "deploy",
      deployType: "cloud",
    });
    expect(stored(storage, "quorvik-settings")).toEqual(newer);
  });

  it("gives a field of the wrong type its default", () => {
    const { store } = setup({
      "quorvik-settings": {
        state: { apiKey: 42, localPelmoPort: "8088", bridgeEnabled: "yes", locale: null, mode: "pelmo", hostedQuotaUsed: Number.POSITIVE_INFINITY },
        version: 11,
      },
    });
    const defaults = defaultKeptSettings();
    expect(store.getState()).toMatchObject({
      apiKey: defaults.apiKey,
      localPelmoPort: defaults.localPelmoPort,
      bridgeEnabled: defaults.bridgeEnabled,
      locale: defaults.locale,
      hostedQuotaUsed: defaults.hostedQuotaUsed,
      mode: "pelmo",
    });
  });

  it.each([["{not json"], ['"a string"'], ["[1,2]"], ["null"]])("starts from defaults on %j, keeping a broken item aside", (raw) => {
    const { store, storage } = setup({ "quorvik-settings": raw });
    expect(store.getState().mode).toBe("builtin");
    store.getState().setMode("pelmo");
    expect(stored(storage, "quorvik-settings").state.mode).toBe("pelmo");
    if (raw.startsWith("{not")) {
      const aside = [...Array(storage.length).keys()].map((i) => storage.key(i)!).find((k) => k.includes(".corrupt-"));
      expect(aside && storage.getItem(aside)).toBe(raw);
    }
  });

  it("takes the server address the program was given over the stored one, without writing it", () => {
    globalThis.__QUORVIK_PLATFORM_URL__ = "ws://127.0.0.1:5555/ws";
    const { store, storage } = setup({ "quorvik-settings": { state: { serverUrl: "ws://other:3100/ws" }, version: 11 } });
    expect(store.getState().serverUrl).toBe("ws://127.0.0.1:5555/ws");
    expect(stored(storage, "quorvik-settings").state.serverUrl).toBe("ws://other:3100/ws");
  });

  it("defaults the server address to the platform's", () => {
    expect(setup().store.getState().serverUrl).toBe(DEFAULT_SERVER_URL);
  });
});

describe("migration", () => {
  it.each([
    ["selfhosted without URL becomes cloud deploy", { openclawSubMode: "selfhosted", openclawUrl: "" }, 11, { openclawSubMode: "deploy", deployType: "cloud" }],
    ["selfhosted with no URL field becomes cloud deploy", { openclawSubMode: "selfhosted" }, 11, { openclawSubMode: "deploy", deployType: "cloud" }],
    ["selfhosted with a null URL becomes cloud deploy", { openclawSubMode: "selfhosted", openclawUrl: null }, 10, { openclawSubMode: "deploy", deployType: "cloud", agentSubMode: "direct" }],
    ["selfhosted with a URL stays", { openclawSubMode: "selfhosted", openclawUrl: "wss://gw" }, 11, { openclawSubMode: "selfhosted" }],
    ["desktop mode", { mode: "desktop" }, 11, { mode: "builtin", builtinSubMode: "byok" }],
    ["empty sub-modes", { builtinSubMode: "", selfhostedType: "" }, 11, { builtinSubMode: "free", selfhostedType: "remote" }],
    ["hosted pelmo", { pelmoSubMode: "hosted" }, 11, { pelmoSubMode: "deploy" }],
    ["filled local fields", { localOpenclawPort: 0, localPelmoPort: 0, deployProvider: "" }, 11, { localOpenclawPort: 18789, localPelmoPort: 8088, deployProvider: "deepseek" }],
    ["booleans kept when false", { localOpenclawAutoStart: false, localPelmoAutoBridge: false }, 11, { localOpenclawAutoStart: false, localPelmoAutoBridge: false }],
    [
      "local deploy of OpenClaw",
      { mode: "openclaw", openclawSubMode: "deploy", deployType: "local", localOpenclawInstalled: true, localOpenclawPort: 19000, localOpenclawAutoStart: false, bridgeEnabled: true },
      9,
      { agentId: "openclaw", agentSubMode: "deploy", deployTemplateId: "openclaw", localAgentInstalled: true, localAgentPort: 19000, localAgentAutoStart: false, localAgentAutoBridge: true, agentBridgeEnabled: true },
    ],
    [
      "remote selfhosted OpenClaw",
      { mode: "openclaw", openclawSubMode: "selfhosted", openclawUrl: "wss://gw", openclawToken: "tk" },
      10,
      { agentSubMode: "direct", agentUrl: "wss://gw", agentToken: "tk" },
    ],
    [
      "deployed pelmo with its own model",
      { mode: "pelmo", pelmoSubMode: "deploy", localPelmoInstalled: true, pelmoDeployModelMode: "custom", pelmoDeployProvider: "qwen", pelmoDeployApiKey: "k" },
      10,
      { agentId: "pelmo", agentSubMode: "deploy", deployTemplateId: "pelmo", localAgentInstalled: true, localAgentPort: 8088, deployModelMode: "custom", deployProvider: "qwen", deployApiKey: "k", deployModel: "" },
    ],
    ["selfhosted pelmo", { mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: "http://p", pelmoToken: "t" }, 10, { agentSubMode: "direct", agentUrl: "http://p", agentToken: "t" }],
  ])("%s", (_name, state, version, expected) => {
    expect(migrateSettings(state, version)).toMatchObject(expected);
  });

  it("derives agent fields only below version 11", () => {
    const state = { mode: "pelmo", pelmoSubMode: "selfhosted", pelmoUrl: "http://p" };
    expect(migrateSettings(state, 12)).not.toHaveProperty("agentUrl");
    expect(migrateSettings(state, 10)).toHaveProperty("agentUrl", "http://p");
  });

  it("drops bridgeGatewayUrl and leaves empty provider and model alone", () => {
    const out = migrateSettings({ bridgeGatewayUrl: "x", provider: "", selectedModel: "" }, 5);
    expect(out).not.toHaveProperty("bridgeGatewayUrl");
    expect(out).toMatchObject({ provider: "", selectedModel: "" });
  });

  it("rewrites retired server hosts by host, not by text", () => {
    const [retired] = RETIRED_SERVERS;
    expect(migrateSettings({ serverUrl: `ws://${retired.host}:3100/ws` }, 8).serverUrl).toBe(`ws://${PLATFORM_HOST}:3100/ws`);
    const lookalike = `ws://${retired.host}9:3100/ws`;
    expect(migrateSettings({ serverUrl: lookalike }, 8).serverUrl).toBe(lookalike);
  });

  it("treats a missing state as empty", () => {
    expect(migrateSettings(undefined, 3)).toMatchObject({ builtinSubMode: "free", agentSubMode: "direct" });
  });
});

describe("switchUser", () => {
  it("moves the logged-out settings to a user at the first login", () => {
    const { store, storage } = setup();
    store.getState().setProvider("qwen");
    const before = storage.getItem("quorvik-settings");
    store.getState().switchUser("u1");
    expect(storage.getItem("quorvik-settings")).toBeNull();
    expect(storage.getItem("quorvik-settings-u1")).toBe(before);
    expect(store.getState().provider).toBe("qwen");
    expect(currentSettingsKey(store)).toBe("quorvik-settings-u1");
  });

  it("starts a user's own copy at the first login when nothing was stored logged out", () => {
    const { store, storage } = setup();
    store.getState().switchUser("u1");
    expect(stored(storage, "quorvik-settings-u1")).toMatchObject({ version: 11, state: { mode: "builtin" } });
    expect(storage.getItem("quorvik-settings")).toBeNull();
  });

  it("loads a user's own copy and writes it under that user's key only", () => {
    const { store, storage } = setup({
      "quorvik-settings-u2": { state: { apiKey: "key-of-u2", mode: "pelmo" }, version: 11 },
    });
    store.getState().switchUser("u1");
    store.getState().setApiKey("key-of-u1");
    const u1Copy = storage.getItem("quorvik-settings-u1");

    store.getState().switchUser("u2");
    expect(store.getState().apiKey).toBe("key-of-u2");
    expect(store.getState().mode).toBe("pelmo");
    // u1's copy is as u1 left it: u2's fields went to u2's key.
    expect(storage.getItem("quorvik-settings-u1")).toBe(u1Copy);
    expect(stored(storage, "quorvik-settings-u2").state.apiKey).toBe("key-of-u2");
  });

  it("does not let the next user inherit a key after logout, but keeps the language", () => {
    const { store, storage } = setup();
    store.getState().switchUser("u1");
    store.getState().setApiKey("secret-of-u1");
    store.getState().setOpenclawToken("token-of-u1");
    store.getState().setLocale("en");

    store.getState().switchUser("");
    expect(store.getState().apiKey).toBe("");
    expect(store.getState().openclawToken).toBe("");
    expect(store.getState().locale).toBe("en");
    const loggedOut = storage.getItem("quorvik-settings") ?? "";
    expect(loggedOut).not.toContain("secret-of-u1");
    expect(loggedOut).not.toContain("token-of-u1");

    store.getState().switchUser("u3");
    expect(store.getState().apiKey).toBe("");
    expect(storage.getItem("quorvik-settings-u3") ?? "").not.toContain("secret-of-u1");
  });

  it("keeps fields a user's copy lacks at their defaults, not the last user's", () => {
    const { store } = setup({ "quorvik-settings-u2": { state: { mode: "agent" }, version: 11 } });
    store.getState().switchUser("u1");
    store.getState().setAgentToken("agent-token-u1");
    store.getState().switchUser("u2");
    expect(store.getState().agentToken).toBe("");
    expect(store.getState().mode).toBe("agent");
  });

  it.each([
    [
      "a retired server address",
      { serverUrl: `ws://${RETIRED_SERVERS[0].host}:3100/ws` },
      10,
      { serverUrl: `ws://${PLATFORM_HOST}:3100/ws` },
    ],
    ["the old desktop mode", { mode: "desktop" }, 9, { mode: "builtin", builtinSubMode: "byok" }],
    [
      "a local OpenClaw of before the agent fields",
      { mode: "openclaw", openclawSubMode: "deploy", deployType: "local", localOpenclawInstalled: true, localOpenclawPort: 19000 },
      10,
      { agentSubMode: "deploy", deployTemplateId: "openclaw", localAgentInstalled: true, localAgentPort: 19000 },
    ],
    ["self-hosted OpenClaw without a URL field", { mode: "openclaw", openclawSubMode: "selfhosted" }, 10, { openclawSubMode: "deploy", deployType: "cloud" }],
    ["a newer release's copy (no agent fields derived)", { mode: "desktop", agentUrl: "ws://gw" }, 12, { mode: "builtin", agentUrl: "ws://gw" }],
  ])("migrates a user's copy holding %s when it is loaded, and writes it back", (_name, state, version, expected) => {
    const { store, storage } = setup({ "quorvik-settings-u1": { state, version } });
    store.getState().switchUser("u1");
    expect(store.getState()).toMatchObject(expected);
    const written = stored(storage, "quorvik-settings-u1");
    expect(written.version).toBe(11);
    expect(written.state).toMatchObject(expected);
  });

  it("leaves a user's copy of the current version as it is", () => {
    const { store } = setup({ "quorvik-settings-u1": { state: { mode: "desktop", serverUrl: `ws://${RETIRED_SERVERS[0].host}:3100/ws` }, version: 11 } });
    store.getState().switchUser("u1");
    expect(store.getState()).toMatchObject({ mode: "desktop", serverUrl: `ws://${RETIRED_SERVERS[0].host}:3100/ws` });
  });

  it("takes a copy without a state member as the state itself", () => {
    const { store } = setup({ "quorvik-settings-u1": { mode: "pelmo" } });
    store.getState().switchUser("u1");
    expect(store.getState().mode).toBe("pelmo");
  });

  it("keeps a corrupt user copy aside and goes on with the fields it has", () => {
    const { store, storage } = setup({ "quorvik-settings-u1": "{oops" });
    store.getState().setMode("pelmo");
    store.getState().switchUser("u1");
    expect(store.getState().mode).toBe("pelmo");
    expect(currentSettingsKey(store)).toBe("quorvik-settings-u1");
    const keys = [...Array(storage.length).keys()].map((i) => storage.key(i)!);
    expect(keys.some((k) => k.startsWith("quorvik-settings-u1.corrupt-"))).toBe(true);
  });
});

describe("the address the server pick set", () => {
  const PLAIN = DEFAULT_SERVER_URL;
  const u1Copy = { "quorvik-settings-u1": { state: { apiKey: "sk-of-u1" }, version: 11 } };

  // Each row: the stored items, who is logged in when the pick answers ("" = nobody), and where the store then moves.
  it.each<[string, Record<string, unknown>, string, string]>([
    ["a logout, nothing stored logged out (the defaults)", u1Copy, "u1", ""],
    ["a logout, the user's copy naming the picked address already", { "quorvik-settings-u1": { state: { serverUrl: SECURE_SERVER_URL }, version: 11 } }, "u1", ""],
    ["a logout to a logged-out copy naming the plain address", { ...u1Copy, "quorvik-settings": { state: { serverUrl: PLAIN }, version: 11 } }, "u1", ""],
    ["a logout to a corrupt logged-out copy", { ...u1Copy, "quorvik-settings": "{oops" }, "u1", ""],
    ["another user whose copy an older release wrote", { ...u1Copy, "quorvik-settings-u2": { state: { serverUrl: PLAIN, mode: "desktop" }, version: 9 } }, "u1", "u2"],
    ["another user whose copy names another address", { ...u1Copy, "quorvik-settings-u2": { state: { serverUrl: "ws://other.example:3100/ws" }, version: 11 } }, "u1", "u2"],
    ["another user's corrupt copy", { ...u1Copy, "quorvik-settings-u2": "{oops" }, "u1", "u2"],
    ["a first login, nothing stored", {}, "", "u3"],
  ])("stays in force across %s", (_name, items, before, target) => {
    const { store, storage } = setup(items);
    if (before) store.getState().switchUser(before);
    store.getState().setServerUrl(SECURE_SERVER_URL);
    store.getState().switchUser(target);
    expect(store.getState().serverUrl).toBe(SECURE_SERVER_URL);
    expect(currentSettingsKey(store)).toBe(settingsKey(target));
    // The copy now in use names it too, where the move wrote it (a corrupt one is set aside).
    const copy = stored(storage, settingsKey(target));
    if (copy !== null) expect(copy.state.serverUrl).toBe(SECURE_SERVER_URL);
  });

  it("still drops the last user's secrets at a logout", () => {
    const { store } = setup({ "quorvik-settings": { state: { serverUrl: PLAIN }, version: 11 } });
    store.getState().switchUser("u1");
    store.getState().setServerUrl(SECURE_SERVER_URL);
    store.getState().setOpenclawToken("token-of-u1");
    store.getState().switchUser("");
    expect(store.getState()).toMatchObject({ serverUrl: SECURE_SERVER_URL, openclawToken: "" });
  });

  it("gives way to the address given to the program", () => {
    globalThis.__QUORVIK_PLATFORM_URL__ = "ws://127.0.0.1:5555/ws";
    const { store } = setup();
    store.getState().setServerUrl(SECURE_SERVER_URL);
    store.getState().switchUser("");
    expect(store.getState().serverUrl).toBe("ws://127.0.0.1:5555/ws");
  });
});
