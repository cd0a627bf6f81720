import { afterEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent, UpdateMetadata } from "../src/native/plugins";
import { checkForUpdate, downloadAndInstall, formatSize, getLastCheckError, type UpdaterShell } from "../src/protocols/updater";

const update: UpdateMetadata = {
  rid: 7,
  available: true,
  currentVersion: "3.0.10",
  version: "3.1.0",
  date: null,
  body: null,
  rawJson: {},
};

function shellWith(events: DownloadEvent[], overrides: Partial<UpdaterShell> = {}): UpdaterShell {
  return {
    check: async () => update,
    async downloadAndInstall(_rid, onEvent) {
      events.forEach(onEvent);
      return null;
    },
    restart: async () => null,
    ...overrides,
  };
}

afterEach(() => vi.restoreAllMocks());

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [104_857_600, "100.0 MB"],
  ])("%i bytes are %s", (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe("downloadAndInstall", () => {
  it.each([
    [
      "an announced size",
      [
        { event: "Started", data: { contentLength: 200 } },
        { event: "Progress", data: { chunkLength: 50 } },
        { event: "Progress", data: { chunkLength: 150 } },
        { event: "Finished" },
      ],
      [
        ["started", 0, 0, 200],
        ["downloading", 0.25, 50, 200],
        ["downloading", 1, 200, 200],
        ["finished", 1, 200, 200],
      ],
    ],
    [
      "no announced size: 0 % until finished",
      [
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 1536 } },
        { event: "Finished" },
      ],
      [
        ["started", 0, 0, 0],
        ["downloading", 0, 1536, 0],
        ["finished", 1, 0, 0],
      ],
    ],
  ] as Array<[string, DownloadEvent[], unknown[]]>)("%s", async (_, events, reports) => {
    const seen: unknown[] = [];
    await downloadAndInstall(update, (...r) => seen.push(r), shellWith(events));
    expect(seen).toEqual(reports);
  });

  it("passes the release handle and rejects as the shell does", async () => {
    const rids: number[] = [];
    const shell = shellWith([], {
      async downloadAndInstall(rid) {
        rids.push(rid);
        throw "signature refused: it was made with key A, not with the release key B";
      },
    });
    await expect(downloadAndInstall(update, () => {}, shell)).rejects.toMatch(/signature/);
    expect(rids).toEqual([7]);
  });
});

describe("checkForUpdate", () => {
  it("remembers why a check failed, and forgets it on the next one", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const failing = shellWith([], { check: () => Promise.reject("the release feed offers nothing for linux-x86_64") });
    expect(await checkForUpdate(failing)).toBeNull();
    expect(getLastCheckError()).toBe("the release feed offers nothing for linux-x86_64");
    expect(console.error).toHaveBeenCalledWith("[UpdateChecker] check error:", getLastCheckError());
    expect(await checkForUpdate(shellWith([]))).toEqual(update);
    expect(getLastCheckError()).toBeNull();
  });
});
