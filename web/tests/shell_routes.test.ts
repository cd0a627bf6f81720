import { describe, expect, it } from "vitest";
import { selectServer } from "../src/platform_api/server_select";
import { selectRoute as chatRouteOf, gatewayTarget, localAgentBaseUrl as localAgentTarget } from "../src/stores/connection_profile";
import { defaultSettings } from "../src/stores/settings_fields";

const s = (change: Record<string, unknown>) => ({ ...defaultSettings(), ...change });

describe("route selection", () => {
  it.each([
    ["builtin", {}, "server"],
    ["openclaw hosted", { mode: "openclaw", openclawSubMode: "deploy", deployType: "cloud" }, "server"],
    ["openclaw self-hosted without a URL", { mode: "openclaw", openclawSubMode: "selfhosted" }, "gateway"],
    ["openclaw deployed locally", { mode: "openclaw", deployType: "local", localOpenclawInstalled: true }, "gateway"],
    ["openclaw by agent URL", { mode: "openclaw", agentUrl: "ws://x" }, "gateway"],
    ["pelmo deployed locally", { mode: "pelmo", localPelmoInstalled: true }, "localAgent"],
    ["pelmo without an agent", { mode: "pelmo" }, "server"],
    ["agent", { mode: "agent", agentUrl: "ws://x" }, "server"],
  ])("%s -> %s", (_name, change, route) => {
    expect(chatRouteOf(s(change))).toBe(route);
  });

  it("uses the fixed local gateway for a deployed OpenClaw, whatever port is stored", () => {
    expect(
      gatewayTarget(s({ agentSubMode: "deploy", deployTemplateId: "openclaw", localAgentInstalled: true, localAgentPort: 19999, localOpenclawToken: "t" })),
    ).toEqual({ url: "ws://localhost:18789", token: "t" });
    expect(gatewayTarget(s({ openclawUrl: "wss://gw", openclawToken: "k" }))).toEqual({ url: "wss://gw", token: "k" });
    expect(localAgentTarget(s({ agentSubMode: "deploy", deployTemplateId: "pelmo", localPelmoInstalled: true, localAgentPort: 0, localPelmoPort: 0 }))).toBe("http://127.0.0.1:8088");
  });
});

describe("selectServer", () => {
  const entry = { name: "main", ws: "wss://a/ws", http: "https://a" };
  it("answers the entry that answered, with its latency logged", async () => {
    const logs: string[] = [];
    let t = 0;
    const url = await selectServer({
      list: [entry],
      fetch: async () => {
        t += 42;
        return new Response(null, { status: 503 });
      },
      now: () => t,
      log: (l) => logs.push(l),
    });
    expect(url).toBe("wss://a/ws");
    expect(logs).toEqual(["[selectServer] main: 42ms", "[selectServer] selected: main (42ms)"]);
  });

  it("falls back to the first address when nothing answers", async () => {
    const logs: string[] = [];
    const url = await selectServer({ list: [entry], fetch: () => Promise.reject(new Error("x")), now: () => 0, log: (l) => logs.push(l) });
    expect(url).toBe("wss://a/ws");
    expect(logs).toEqual(["[selectServer] main: timeout"]);
  });
});
