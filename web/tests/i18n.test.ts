import { describe, expect, it } from "vitest";
import { dictionaries, translator } from "../src/i18n";
import { en } from "../src/i18n/en";
import { candidates, interpolate, translate } from "../src/i18n/lookup";
import { zh } from "../src/i18n/zh";

function keysOf(node: unknown, prefix = ""): string[] {
  if (typeof node === "string") return [prefix];
  return Object.entries(node as Record<string, unknown>).flatMap(([k, v]) =>
    keysOf(v, prefix ? `${prefix}.${k}` : k),
  );
}

describe("dictionaries", () => {
  it("have the same sections and keys, in the same order", () => {
    expect(keysOf(zh)).toEqual(keysOf(en));
  });

  it("have every section with the number of keys the views look up", () => {
    const counts = Object.fromEntries(Object.entries(en).map(([s, keys]) => [s, Object.keys(keys).length]));
    expect(counts).toMatchObject({
      appUpdate: 8, sidebar: 3, chat: 33, modes: 5, settings: 53, invite: 28, complaint: 19,
      bridge: 5, memory: 14, membership: 5, status: 7, skills: 48, skillDetail: 38, today: 19,
    });
  });

  it("have no empty text", () => {
    for (const dict of [en, zh]) {
      for (const key of keysOf(dict)) expect(translate(dictionaries, dict === en ? "en" : "zh", key)).not.toBe("");
    }
  });

  it("write the share text in three lines in Chinese and two in English", () => {
    expect(zh.invite.shareText.split("\n")).toHaveLength(3);
    expect(en.invite.shareText.split("\n")).toHaveLength(2);
    for (const text of [zh.invite.shareText, en.invite.shareText]) {
      expect(text).toContain("{code}");
      expect(text).toContain("{url}");
    }
  });
});

describe("lookup", () => {
  it.each([
    ["zh", "appUpdate.downloadingPercent", { pct: 42 }, "正在下载 42%"],
    ["en", "appUpdate.downloadingPercent", { pct: 42 }, "Downloading 42%"],
    ["zh", "settings.resendIn", { seconds: 59 }, "59秒后重发"],
    ["en", "settings.resendIn", { seconds: 59 }, "Resend in 59s"],
    ["fr", "settings.login", undefined, "Log In"],
    ["zh-CN", "settings.login", undefined, "登录"],
    ["zh-Hans-CN", "chat.send", undefined, "发送"],
    ["en-GB", "chat.send", undefined, "Send"],
    ["zh", "invite.posterSaved", { path: "/tmp/x" }, "✓ 已保存到 {path}"],
  ] as const)("%s %s", (language, key, values, expected) => {
    expect(translator(language)(key, values)).toBe(expected);
  });

  it("tells of a missing key in the asked language", () => {
    expect(translate(dictionaries, "zh", "settings.noSuchKey")).toBe('[missing "zh.settings.noSuchKey" translation]');
    expect(translate(dictionaries, "fr", "nope")).toBe('[missing "fr.nope" translation]');
    // A section is not a text.
    expect(translate(dictionaries, "en", "settings")).toBe('[missing "en.settings" translation]');
    expect(translate(dictionaries, "en", "settings.login.deeper")).toBe('[missing "en.settings.login.deeper" translation]');
  });

  it("tells of a missing value, with the placeholder as written", () => {
    expect(translate(dictionaries, "en", "settings.resendIn")).toBe('Resend in [missing "%{seconds}" value]s');
    expect(interpolate("{{a}} and %{b}", { a: 1 })).toBe('1 and [missing "%{b}" value]');
  });

  it("inserts values as they are, $& and $1 included", () => {
    expect(interpolate("Hello {{name}}!", { name: "$& and $1 and $$" })).toBe("Hello $& and $1 and $$!");
    expect(interpolate("%{a}%{b}", { a: "%{b}", b: "x" })).toBe("%{b}x");
  });

  it("orders the candidate languages, each once", () => {
    expect(candidates("zh-Hans-CN")).toEqual(["zh-Hans-CN", "zh-Hans", "zh", "en"]);
    expect(candidates("en-US")).toEqual(["en-US", "en"]);
    expect(candidates("en")).toEqual(["en"]);
  });

  it("does not read keys from the object prototype", () => {
    expect(translate(dictionaries, "en", "chat.constructor")).toBe('[missing "en.chat.constructor" translation]');
  });
});
