import { describe, expect, it } from "vitest";
import { attachmentAddress as chatAttachmentAddress } from "../src/features/chat/AttachmentList";
import { attachmentAddressOf, isLoadableImage, isLocalHost, isOpenableLink, platformFileAddress } from "../src/lib/urls";
import { attachmentAddress as bridgeAttachmentAddress } from "../src/protocols/openclaw_bridge";

describe("isOpenableLink", () => {
  it.each([
    ["https://example.com/a", true],
    ["http://example.com", true],
    ["mailto:someone@example.com", true],
    ["javascript:alert(1)", false],
    ["JavaScript:alert(1)", false],
    [" javascript:alert(1)", false],
    ["data:text/html,<script>alert(1)</script>", false],
    ["file:///etc/passwd", false],
    ["vbscript:x", false],
    ["/relative", false],
    ["", false],
    [null, false],
  ])("%s -> %s", (href, ok) => {
    expect(isOpenableLink(href)).toBe(ok);
  });
});

describe("isLocalHost", () => {
  it.each([
    ["localhost", true],
    ["app.localhost", true],
    ["printer.local", true],
    ["127.0.0.1", true],
    ["127.8.9.10", true],
    ["10.1.2.3", true],
    ["172.16.0.1", true],
    ["172.31.255.255", true],
    ["172.32.0.1", false],
    ["192.168.1.1", true],
    ["169.254.169.254", true],
    ["100.64.0.1", true],
    ["0.0.0.0", true],
    ["[::1]", true],
    ["[::]", true],
    ["[fd00::1]", true],
    ["[fe80::1]", true],
    ["[::ffff:7f00:1]", true],
    ["[::ffff:808:808]", false],
    ["[2001:db8::1]", false],
    ["8.8.8.8", false],
    ["example.com", false],
  ])("%s -> %s", (host, local) => {
    expect(isLocalHost(host)).toBe(local);
  });
});

describe("isLoadableImage", () => {
  it.each([
    ["https://cdn.example.com/a.png", null, true],
    ["http://127.0.0.1:8080/secret.png", null, false],
    ["http://127.0.0.1:8080/secret.png", "http://127.0.0.1:3100", false],
    ["http://127.0.0.1:3100/uploads/a.png", "http://127.0.0.1:3100", true],
    ["http://[::1]/x.png", null, false],
    ["http://2130706433/x.png", null, false],
    ["http://0x7f.1/x.png", null, false],
    ["data:image/png;base64,AAAA", null, false],
    ["javascript:alert(1)", null, false],
    ["/avatar/idle.jpg", null, false],
    ["", null, false],
  ])("%s (platform %s) -> %s", (src, base, ok) => {
    expect(isLoadableImage(src, base)).toBe(ok);
  });
});

describe("addresses of files on the platform", () => {
  const base = "https://platform.test";
  it.each([
    ["a path", "/uploads/a.png", "https://platform.test/uploads/a.png"],
    ["a path without a slash", "uploads/a.png", "https://platform.test/uploads/a.png"],
    ["a name that looks like a login", "@evil.example/x", "https://platform.test/@evil.example/x"],
    ["a host after two slashes", "//evil.example/x", "https://platform.test/evil.example/x"],
    ["a host after backslashes", "\\\\evil.example\\x", "https://platform.test/evil.example/x"],
    ["a scheme of its own", "http:evil.example/x", null],
    ["a data address", "data:image/png;base64,AAAA", null],
    ["a script", "javascript:alert(1)", null],
    ["a path that climbs", "/../../etc/passwd", "https://platform.test/etc/passwd"],
  ])("%s", (_name, url, expected) => {
    expect(platformFileAddress(url, base)).toBe(expected);
    // Every place that builds one: the chat's attachments, the input's thumbnails, the phone bridge.
    expect(chatAttachmentAddress(url, base)).toBe(expected);
    expect(attachmentAddressOf(url, base)).toBe(expected);
    expect(bridgeAttachmentAddress("wss://platform.test/ws", url)).toBe(expected ?? "");
  });

  it("keeps a base address's own path, and absolute web addresses as they are", () => {
    expect(platformFileAddress("/uploads/a.png", "http://127.0.0.1:3100/api")).toBe("http://127.0.0.1:3100/api/uploads/a.png");
    expect(attachmentAddressOf("https://cdn.example/a.png", base)).toBe("https://cdn.example/a.png");
    expect(platformFileAddress("/uploads/a.png", null)).toBeNull();
    expect(platformFileAddress("/uploads/a.png", "file:///tmp")).toBeNull();
  });
});
