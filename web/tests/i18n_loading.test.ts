import { describe, expect, it } from "vitest";
import { dictionaries, loadLanguage, translator } from "../src/i18n";

describe("language chunks", () => {
  it("load one language at a time, and show the loaded one until the asked one arrives", async () => {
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
