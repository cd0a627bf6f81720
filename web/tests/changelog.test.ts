import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FetchText } from "../src/platform/client";
import { changelogDeps, resetChangelog, useChangelog } from "../src/stores/changelog";

type Request = Parameters<FetchText>[0];

const serverUrl = "ws://platform.test:3100/ws";
const entry = { version: "3.1.0", force_update: false, changelog: { en: ["Faster"], zh: ["更快"] } };

function answer(pre: boolean, post: boolean, versions = [entry]) {
  return JSON.stringify({ versions, should_show_pre: pre, should_show_post: post });
}

let requests: Request[];
let respond: (r: Request) => Promise<string>;
let clock: number;

beforeEach(() => {
  resetChangelog();
  requests = [];
  clock = 1_000_000;
  respond = async () => answer(true, false);
  changelogDeps.fetchText = async (r) => {
    requests.push(r);
    return respond(r);
  };
  changelogDeps.monotonic = () => clock;
  changelogDeps.now = () => 1_700_000_000_000 + clock;
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => vi.restoreAllMocks());

const refresh = (force = false) =>
  useChangelog.getState().refresh({ serverUrl, token: "tk", currentVersion: "3.0.10", force });

describe("ChangelogStore refresh", () => {
  it("asks with the platform, the encoded version and the token, and sets the pending notices", async () => {
    respond = async () => answer(true, true);
    await refresh();
    expect(requests).toEqual([
      { url: "http://platform.test:3100/api/changelog?platform=desktop&since=3.0.10", method: "GET", authToken: "tk" },
    ]);
    const s = useChangelog.getState();
    expect(s.pendingPre).toEqual(entry);
    expect(s.pendingPost).toEqual(entry);
    expect(s.hasUnseen).toBe(true);
    expect(s.lastFetchAt).toBe(1_700_000_000_000 + 1_000_000);
  });

  it.each([
    ["200 s later without force: one request", 200_000, false, 1],
    ["300 s later: a second request", 300_000, false, 2],
    ["200 s later with force: a second request", 200_000, true, 2],
  ])("%s", async (_, later, force, count) => {
    await refresh();
    clock += later;
    await refresh(force);
    expect(requests).toHaveLength(count);
  });

  it("shares one request between refreshes at start and on focus", async () => {
    let release!: (text: string) => void;
    respond = () => new Promise((ok) => (release = ok));
    const first = refresh();
    const second = refresh(true);
    release(answer(false, true));
    await Promise.all([first, second]);
    expect(requests).toHaveLength(1);
    expect(useChangelog.getState().pendingPost).toEqual(entry);
  });

  it.each([
    ["a failed request", () => Promise.reject("connection refused")],
    ["an HTML page", async () => "<html><title>502 Bad Gateway</title></html>"],
    ["an answer without versions", async () => "{}"],
  ])("%s changes nothing and does not count as a fetch", async (_, failing) => {
    await refresh();
    respond = failing;
    useChangelog.getState().clearLocalPending();
    await refresh(true);
    const s = useChangelog.getState();
    expect(s.pendingPre).toBeNull();
    expect(s.lastFetchAt).toBe(1_700_000_000_000 + 1_000_000);
    expect(console.error).toHaveBeenCalledWith("[Changelog] fetch error:", expect.anything());
    respond = async () => answer(false, false);
    clock += 1;
    await refresh();
    expect(requests).toHaveLength(2);
  });

  it("drops an answer asked for before a reset (the last user's), and the next user's refresh goes out at once", async () => {
    let release!: (text: string) => void;
    respond = () => new Promise((ok) => (release = ok));
    const first = refresh();
    resetChangelog();
    release(answer(true, true));
    await first;
    expect(useChangelog.getState()).toMatchObject({ response: null, pendingPre: null, pendingPost: null, hasUnseen: false });
    respond = async () => answer(false, false);
    await refresh();
    expect(requests).toHaveLength(2);
    expect(useChangelog.getState().response).not.toBeNull();
  });

  it("clearLocalPending keeps the answer and the dot", async () => {
    await refresh();
    useChangelog.getState().clearLocalPending();
    const s = useChangelog.getState();
    expect([s.pendingPre, s.pendingPost, s.hasUnseen, s.response !== null]).toEqual([null, null, true, true]);
  });

  it("an empty version list sets no notice", async () => {
    respond = async () => answer(true, true, []);
    await refresh();
    expect(useChangelog.getState().hasUnseen).toBe(false);
  });
});

describe("ChangelogStore ack", () => {
  it("posts the acknowledgement, then refreshes with force", async () => {
    await refresh();
    respond = async (r) => (r.method === "POST" ? '{"ok":true}' : answer(false, true));
    const sent = await useChangelog.getState().ack({
      serverUrl,
      token: "tk",
      version: "3.1.0",
      mode: "pre",
      action: "triggered_update",
      currentVersion: "3.0.10",
    });
    expect(sent).toBe(true);
    expect(requests[1]).toEqual({
      url: "http://platform.test:3100/api/changelog/ack",
      method: "POST",
      authToken: "tk",
      body: JSON.stringify({ version: "3.1.0", platform: "desktop", mode: "pre", action: "triggered_update" }),
    });
    expect(requests).toHaveLength(3);
    expect(useChangelog.getState().pendingPre).toBeNull();
    expect(useChangelog.getState().pendingPost).toEqual(entry);
  });

  it("without an action the body has none; without a token nothing is posted", async () => {
    respond = async () => '{"ok":true}';
    await useChangelog.getState().ack({ serverUrl, token: "tk", version: "3.1.0", mode: "post", currentVersion: "3.0.10" });
    expect(JSON.parse(requests[0].body!)).toEqual({ version: "3.1.0", platform: "desktop", mode: "post" });
    requests = [];
    const sent = await useChangelog
      .getState()
      .ack({ serverUrl, token: "", version: "3.1.0", mode: "post", action: "dismissed", currentVersion: "3.0.10" });
    expect(sent).toBe(false);
    expect(requests.every((r) => r.method !== "POST")).toBe(true);
  });
});
