import { describe, expect, it, vi } from "vitest";

describe("language chunks", () => {
  it("load one language at a time, and show the loaded one until the asked one arrives", async () => {
    // A page that has loaded nothing yet.
    vi.resetModules();
    const { dictionaries, loadLanguage, translator } = await import("../src/i18n");
    expect(Object.keys(dictionaries)).toEqual([]);
    const t = translator("zh-CN");
    await loadLanguage("fr");
    expect(Object.keys(dictionaries)).toEqual(["en"]);
    expect(t("chat.send")).toBe("Send");
    await loadLanguage("zh-Hans");
    expect(Object.keys(dictionaries).sort()).toEqual(["en", "zh"]);
    expect(t("chat.send")).toBe("发送");
    expect(translator("en")("chat.send")).toBe("Send");
  });
});
