import { describe, expect, it } from "vitest";
import { MemoryStorage } from "../src/lib/storage";
import { createAuthStore, loggedOut } from "../src/stores/auth";
import { createSettingsStore } from "../src/stores/settings";

function setup(items: Record<string, unknown> = {}) {
  const storage = new MemoryStorage();
  for (const [k, v] of Object.entries(items)) storage.setItem(k, typeof v === "string" ? v : JSON.stringify(v));
  const settings = createSettingsStore(() => storage);
  const auth = createAuthStore({ storage: () => storage, switchUser: (u) => settings.getState().switchUser(u) });
  return { storage, settings, auth };
}

const answer = { userId: "u1", phone: "13800000000", token: "tok-1", createdAt: 1700000000000, plan: "member", planTier: "day" };

describe("AuthStore", () => {
  it("logs in, stores the nine fields with version 0 and switches the settings", () => {
    const { auth, storage, settings } = setup();
    expect(auth.getState().login(answer)).toBe(true);
    const record = JSON.parse(storage.getItem("quorvik-auth")!);
    expect(record.version).toBe(0);
    expect(Object.keys(record.state)).toEqual([
      "userId", "phone", "authToken", "isLoggedIn", "createdAt", "plan", "planExpires", "planTier", "isByok",
    ]);
    expect(record.state).toMatchObject({ userId: "u1", authToken: "tok-1", isLoggedIn: true, plan: "member", planTier: "day", isByok: false });
    settings.getState().setApiKey("k");
    expect(storage.getItem("quorvik-settings-u1")).not.toBeNull();
  });

  it.each([
    ["no user id", { ...answer, userId: "" }],
    ["no token", { ...answer, token: "" }],
  ])("refuses a login record with %s", (_name, record) => {
    const { auth, storage } = setup();
    expect(auth.getState().login(record)).toBe(false);
    expect(auth.getState().isLoggedIn).toBe(false);
    expect(storage.getItem("quorvik-auth")).toBeNull();
  });

  it("fills absent fields of the login with the logged-out values", () => {
    const { auth } = setup();
    auth.getState().login({ userId: "u1", token: "t" });
    expect(auth.getState()).toMatchObject({ phone: "", createdAt: null, plan: "free", planExpires: null, planTier: null, isByok: false });
  });

  it("logs out: every field back to logged out, settings back to the logged-out copy", () => {
    const { auth, settings, storage } = setup();
    auth.getState().login(answer);
    settings.getState().setApiKey("user-key");
    auth.getState().logout();
    const { login: _l, logout: _o, setPlan: _p, ...fields } = auth.getState();
    expect(fields).toEqual(loggedOut());
    expect(settings.getState().apiKey).toBe("");
    expect(JSON.stringify(JSON.parse(storage.getItem("quorvik-auth")!).state)).not.toContain("tok-1");
  });

  it.each([
    ["free clears the tier", ["free", null, false, "day"], { plan: "free", planTier: null }],
    ["a given tier is taken", ["member", "2030-01-01", true, "month"], { plan: "member", planTier: "month", isByok: true }],
    ["no tier keeps the old one", ["member", null, false, undefined], { planTier: "day" }],
  ] as const)("setPlan: %s", (_name, args, expected) => {
    const { auth } = setup();
    auth.getState().login(answer);
    auth.getState().setPlan(args[0], args[1], args[2], args[3]);
    expect(auth.getState()).toMatchObject(expected);
  });

  it("survives a restart", () => {
    const { auth, storage } = setup();
    auth.getState().login(answer);
    const again = createAuthStore({ storage: () => storage, switchUser: () => {} });
    expect(again.getState()).toMatchObject({ isLoggedIn: true, userId: "u1", authToken: "tok-1" });
  });

  it.each([
    ["another version", { state: { userId: "u1", authToken: "t", isLoggedIn: true }, version: 1 }],
    ["no version", { state: { userId: "u1", authToken: "t", isLoggedIn: true } }],
    ["a login without its token", { state: { userId: "u1", authToken: "", isLoggedIn: true }, version: 0 }],
    ["a login with a numeric token", { state: { userId: "u1", authToken: 5, isLoggedIn: true }, version: 0 }],
    ["not JSON", "{"],
  ])("starts logged out from a stored record with %s", (_name, record) => {
    const { auth } = setup({ "quorvik-auth": record });
    expect(auth.getState().isLoggedIn).toBe(false);
  });
});
