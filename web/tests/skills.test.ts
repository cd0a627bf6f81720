import { describe, expect, it, vi } from "vitest";
import { fromGatewaySkills, fromLibrary, groupSkills, loadMySkills, SLUG, uninstallMySkill, type UninstallRequest } from "../src/platform_api/skills";

describe("the skills list", () => {
  it("maps gateway skills and groups the bundled ones as defaults outside builtin", () => {
    const skills = fromGatewaySkills([
      { name: "browser", source: "openclaw-bundled", emoji: "🌐" },
      { name: "weather", source: "clawhub", disabled: true, description: "Forecasts" },
      { name: 7 },
      "junk",
    ]);
    expect(skills.map((s) => [s.name, s.author, s.enabled, s.version, s.audit])).toEqual([
      ["browser", "openclaw-bundled", true, "1.0.0", "ecosystem"],
      ["weather", "clawhub", false, "1.0.0", "ecosystem"],
    ]);
    const { defaults, installed } = groupSkills("openclaw", skills);
    expect(defaults.map((s) => s.name)).toEqual(["browser"]);
    expect(installed.map((s) => s.name)).toEqual(["weather"]);
  });

  it("keeps the library's installed skills and groups builtin defaults by isDefault", () => {
    const skills = fromLibrary({
      skills: [
        { name: "search", installed: true, isDefault: true, functions: [{ name: "q", description: "d" }, 5] },
        { name: "stocks", installed: true, version: "2.1.0", locales: { en: { displayName: "Stocks" }, zh: "bad" } },
        { name: "other", installed: false },
      ],
    });
    expect(skills.map((s) => s.name)).toEqual(["search", "stocks"]);
    expect(skills[0].functions).toEqual([{ name: "q", description: "d" }]);
    expect(skills[1]).toMatchObject({ version: "2.1.0", audit: "unreviewed", locales: { en: { displayName: "Stocks" } } });
    expect(groupSkills("builtin", skills).defaults.map((s) => s.name)).toEqual(["search"]);
  });

  it("asks the library with the token, and gives an empty list on any failure", async () => {
    const fetchText = vi.fn(async () => JSON.stringify({ skills: [{ name: "a", installed: true }] }));
    expect(await loadMySkills({ mode: "builtin", gateway: null, serverUrl: "ws://h/ws", token: "t", fetchText })).toHaveLength(1);
    expect(fetchText).toHaveBeenCalledWith({ url: "http://h/api/skill-library", method: "GET", authToken: "t" });
    expect(await loadMySkills({ mode: "builtin", gateway: null, serverUrl: "ws://h/ws", token: "t", fetchText: async () => "oops" })).toEqual([]);
    expect(await loadMySkills({ mode: "openclaw", gateway: { listSkills: () => Promise.reject(new Error("x")) }, serverUrl: "", token: "" })).toEqual([]);
    expect(await loadMySkills({ mode: "builtin", gateway: null, serverUrl: "", token: "" })).toEqual([]);
  });
});

describe("uninstalling", () => {
  function request(change: Partial<UninstallRequest> = {}) {
    const removeLocal = vi.fn(async () => null);
    const server = { uninstallSkill: vi.fn(async () => {}) };
    return { removeLocal, server, req: { name: "md-weather", mode: "openclaw", server, serverUrl: "ws://h/ws", token: "t", userId: "u1", removeLocal, ...change } };
  }

  it("asks the server route and removes the local folder without the md- prefix", async () => {
    const { req, server, removeLocal } = request();
    expect(await uninstallMySkill(req)).toBeNull();
    expect(server.uninstallSkill).toHaveBeenCalledWith("md-weather", "openclaw");
    expect(removeLocal).toHaveBeenCalledWith("weather", "u1");
  });

  it.each(["../../.ssh", "md-../x", "a/b", ".hidden", "md-", "a b", "x\\y"])("refuses the slug of %s before anything is asked", async (name) => {
    const { req, server, removeLocal } = request({ name });
    expect(await uninstallMySkill(req)).toMatch(/^Invalid skill name/);
    expect(server.uninstallSkill).not.toHaveBeenCalled();
    expect(removeLocal).not.toHaveBeenCalled();
  });

  it("says why when the platform refuses, and does not touch the local folder", async () => {
    const { req, removeLocal } = request({ server: null, fetchText: async () => JSON.stringify({ ok: false, error: "not installed" }) });
    expect(await uninstallMySkill(req)).toBe("not installed");
    expect(removeLocal).not.toHaveBeenCalled();
  });

  it("uses no local folder in builtin mode, whatever the name", async () => {
    const { req, server, removeLocal } = request({ mode: "builtin", name: "../x" });
    expect(await uninstallMySkill(req)).toBeNull();
    expect(server.uninstallSkill).toHaveBeenCalledWith("../x", "builtin");
    expect(removeLocal).not.toHaveBeenCalled();
  });

  it("hands on a native failure", async () => {
    const { req } = request({ removeLocal: () => Promise.reject("Failed to remove skill directory: busy") });
    expect(await uninstallMySkill(req)).toBe("Failed to remove skill directory: busy");
    expect(SLUG.test("weather.v2_x-1")).toBe(true);
  });
});
