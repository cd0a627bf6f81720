// Which documents get the Linux font stack: the program's web view and
// browsers on a Linux desktop, not macOS, Windows or an Android phone.
import { describe, expect, it } from "vitest";
import { markFontPlatform, onLinuxDesktop } from "../src/ui/fonts";

describe("the Linux font stack", () => {
  it.each([
    ["WebKitGTK on X11", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", true],
    ["WebKitGTK on arm64", "Mozilla/5.0 (X11; Linux aarch64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", true],
    ["headless Chromium on Linux", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.0.0 Safari/537.36", true],
    ["Safari on macOS", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", false],
    ["Edge on Windows", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0.0.0", false],
    ["Chrome on Android", "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Mobile Safari/537.36", false],
  ])("%s", (_name, userAgent, linux) => {
    expect(onLinuxDesktop(userAgent)).toBe(linux);
    const root = { dataset: {} as DOMStringMap } as HTMLElement;
    markFontPlatform(root, userAgent);
    expect(root.dataset.fonts).toBe(linux ? "linux" : undefined);
  });
});
