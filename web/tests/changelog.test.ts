import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FetchText } from "../src/platform_api/client";
import { changelogDeps, useChangelog } from "../src/stores/changelog";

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
  useChangelog.getState().reset();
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

  const malformed: Array<[string, unknown, string]> = [
    ["a Chinese changelog that is a text", { ...entry, changelog: { zh: "更快" } }, "versions[0].changelog.zh is not a list"],
    ["a null item", { ...entry, changelog: { zh: [null, "更快"] } }, "versions[0].changelog.zh[0] is not an object"],
    ["an item whose title is an object", { ...entry, changelog: { en: [{ title: { text: "x" } }] } }, "versions[0].changelog.en[0].title is not a text"],
    ["an item whose detail is a number", { ...entry, changelog: { en: [{ title: "x", detail: 5 }] } }, "versions[0].changelog.en[0].detail is not a text"],
    ["a version that is a number", { ...entry, version: 3.1 }, "versions[0].version is not a text"],
    ["a forced update given as a text", { ...entry, force_update: "yes" }, "versions[0].force_update is not true or false"],
    ["a quote that is a list", { ...entry, mohuan_message: { zh: ["hi"] } }, "versions[0].mohuan_message.zh is not a text"],
    ["a null version entry", null, "versions[0] is not an object"],
  ];

  it.each<[string, (r: Request) => Promise<string>, string?]>([
    ["a failed request", () => Promise.reject("connection refused")],
    ["an HTML page", async () => "<html><title>502 Bad Gateway</title></html>"],
    ["an answer without versions", async () => "{}"],
    ...malformed.map(([name, version, problem]): [string, () => Promise<string>, string] => [
      `an answer with ${name}`,
      async () => answer(true, true, [version as typeof entry]),
      problem,
    ]),
  ])("%s changes nothing and does not count as a fetch", async (_, failing, problem) => {
    await refresh();
    respond = failing;
    useChangelog.getState().clearLocalPending();
    await refresh(true);
    const s = useChangelog.getState();
    expect(s.pendingPre).toBeNull();
    expect(s.lastFetchAt).toBe(1_700_000_000_000 + 1_000_000);
    expect(console.error).toHaveBeenCalledWith(
      "[Changelog] fetch error:",
      problem ? `unexpected answer: ${problem}` : expect.anything(),
    );
    respond = async () => answer(false, false);
    clock += 1;
    await refresh();
    expect(requests).toHaveLength(2);
  });

  it("drops an answer asked for before a reset (the last user's), and the next user's refresh goes out at once", async () => {
    let release!: (text: string) => void;
    respond = () => new Promise((ok) => (release = ok));
    const first = refresh();
    useChangelog.getState().reset();
    release(answer(true, true));
    await first;
    expect(useChangelog.getState()).toMatchObject({ response: null, pendingPre: null, pendingPost: null, hasUnseen: false });
    respond = async () => answer(false, false);
    await refresh();
    expect(requests).toHaveLength(2);
    expect(useChangelog.getState().response).not.toBeNull();
  });

  it("takes null for an absent optional field", async () => {
    const full = { version: "3.1.0", force_update: null, changelog: { zh: ["更快", { title: "新", detail: null }], en: null }, mohuan_message: null };
    respond = async () => JSON.stringify({ versions: [full], should_show_pre: true, should_show_post: null, latest_version: null });
    await refresh();
    expect(useChangelog.getState().response).toEqual({
      versions: [{ version: "3.1.0", force_update: false, changelog: { zh: ["更快", { title: "新" }] } }],
      should_show_pre: true,
      should_show_post: false,
    });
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

  it("refreshes nothing for a user who has gone before the acknowledgement was answered", async () => {
    let release!: (text: string) => void;
    respond = (r) => (r.method === "POST" ? new Promise((ok) => (release = ok)) : Promise.resolve(answer(false, true)));
    const acked = useChangelog.getState().ack({ serverUrl, token: "tk", version: "3.1.0", mode: "post", action: "dismissed", currentVersion: "3.0.10" });
    await vi.waitFor(() => expect(requests).toHaveLength(1));
    useChangelog.getState().reset();
    release('{"ok":true}');
    expect(await acked).toBe(true);
    expect(requests).toHaveLength(1);
    expect(useChangelog.getState()).toMatchObject({ response: null, pendingPost: null, hasUnseen: false });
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
