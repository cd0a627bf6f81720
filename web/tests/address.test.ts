import { afterEach, describe, expect, it } from "vitest";
import {
  checkServerUrl,
  configuredServerUrl,
  defaultServerUrl,
  httpBase,
  replaceRetiredServer,
} from "../src/platform_api/address";
import { DEFAULT_SERVER_URL, PLATFORM_HOST, RETIRED_SERVERS } from "../src/platform_api/deployment";

describe("httpBase", () => {
  it.each([
    ["wss://h.example/ws", "https://h.example"],
    ["ws://h.example:3100/ws", "http://h.example:3100"],
    ["wss://h.example/ws/", "https://h.example"],
    ["wss://h.example/api/ws", "https://h.example/api"],
    ["wss://h.example/api", "https://h.example/api"],
    ["wss://h.example/", "https://h.example"],
    ["wss://h.example", "https://h.example"],
    ["WSS://H.example/ws", "https://h.example"],
    ["ws://127.0.0.1:8080/ws?x=1", "http://127.0.0.1:8080"],
    ["ws://[::1]:9000/ws", "http://[::1]:9000"],
  ])("%s -> %s", (ws, http) => {
    expect(httpBase(ws)).toBe(http);
  });

  it.each([["http://h.example/ws"], ["https://h.example"], ["ftp://h/ws"], ["not a url"], [""]])(
    "refuses %j (only ws and wss are platform addresses)",
    (text) => {
      expect(httpBase(text)).toBeNull();
    },
  );

  it("gives paths that append cleanly", () => {
    expect(httpBase("wss://h.example/ws/")! + "/auth/login").toBe("https://h.example/auth/login");
  });
});

describe("server address from the program", () => {
  afterEach(() => {
    delete globalThis.__QUORVIK_PLATFORM_URL__;
  });

  it("defaults to the platform's address", () => {
    expect(defaultServerUrl()).toBe(DEFAULT_SERVER_URL);
    expect(DEFAULT_SERVER_URL).toBe(`ws://${PLATFORM_HOST}:3100/ws`);
  });

  it("takes a usable address the program hands over", () => {
    globalThis.__QUORVIK_PLATFORM_URL__ = "ws://127.0.0.1:4567/ws";
    expect(configuredServerUrl()).toBe("ws://127.0.0.1:4567/ws");
    expect(defaultServerUrl()).toBe("ws://127.0.0.1:4567/ws");
  });

  it.each([["http://127.0.0.1/ws"], [""], ["ws://"], ["javascript:alert(1)"]])(
    "ignores an unusable address %j",
    (text) => {
      globalThis.__QUORVIK_PLATFORM_URL__ = text;
      expect(configuredServerUrl()).toBeNull();
      expect(defaultServerUrl()).toBe(DEFAULT_SERVER_URL);
      expect(checkServerUrl(text)).toBeNull();
    },
  );
});

describe("replaceRetiredServer", () => {
  const [a, , , withPort] = RETIRED_SERVERS;

  it("moves a retired host to the current one, keeping the rest", () => {
    expect(replaceRetiredServer(`ws://${a.host}:3100/ws`)).toBe(`ws://${PLATFORM_HOST}:3100/ws`);
    expect(replaceRetiredServer(`ws://${withPort.host}:3200/ws`)).toBe(`ws://${PLATFORM_HOST}:3100/ws`);
  });

  it.each([
    // A host that merely contains a retired one is another host.
    [`ws://${a.host}5:3100/ws`],
    [`ws://x${a.host}:3100/ws`],
    [`ws://${withPort.host}:3300/ws`],
    [`ws://example.com/ws?next=${a.host}`],
    ["not a url"],
  ])("leaves %s alone", (url) => {
    expect(replaceRetiredServer(url)).toBe(url);
  });
});
