import { describe, expect, it, vi } from "vitest";
import { attachmentAddress, attachmentName, sizeInKb } from "../../src/features/chat/AttachmentList";
import { composeMessage, offlineReason, toAttachment } from "../../src/features/chat/ChatInput";
import { bytesOf } from "../../src/features/chat/ImageWithFallback";
import { dateLabel } from "../../src/features/chat/MessageList";
import { quotaLine } from "../../src/features/chat/QuotaBar";
import { greetingKey, suggestionsFor, weatherSign } from "../../src/features/chat/TodayScreen";
import { maskPhone } from "../../src/features/sidebar/Sidebar";
import { companionDay } from "../../src/lib/time";
import { vaultCheck } from "../../src/features/vault/VaultPasswordDialog";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { StatusBar } from "../../src/features/chat/StatusBar";
import { PAIRING_TEXT } from "../../src/protocols/openclaw_client";
import { IDLE_TEXT } from "../../src/protocols/reply_queue";
import { useSettings } from "../../src/stores/settings";
import { agentFailureText, failureLineText } from "../../src/ui/failure_text";
import { translator } from "../../src/i18n";
import type { Usage } from "../../src/platform_api/usage";
import { firstChars } from "../../src/lib/text";

describe("the today screen", () => {
  it.each([
    [5, "today.lateNight"],
    [6, "today.morning"],
    [10, "today.morning"],
    [11, "today.noon"],
    [14, "today.afternoon"],
    [18, "today.evening"],
    [23, "today.lateNight"],
  ])("greets at %i with %s", (hour, key) => {
    expect(greetingKey(hour)).toBe(key);
  });

  it.each([
    [6, ["weather", "news", "email"]],
    [10, ["email", "reminder", "weather"]],
    [14, ["reminder", "search", "email"]],
    [18, ["tomorrow", "reminder", "news"]],
    [3, ["tomorrow", "reminder", "news"]],
  ])("suggests at %i: %s", (hour, keys) => {
    expect(suggestionsFor(hour).map((s) => s.key)).toEqual(keys);
  });

  it("signs the weather, with a default for unknown codes", () => {
    expect(weatherSign("Rain")).toBe("🌧");
    expect(weatherSign("toString")).toBe("🌤");
  });
});

describe("the quota bar", () => {
  const usage = (change: Partial<Usage>): Usage => ({ plan: "free", planExpires: null, isByok: false, planTier: null, quotaMsg: 10, dailyMsg: 2, ...change });
  it.each([
    ["10 allowed, 12 used: 0 left, low", usage({ dailyMsg: 12 }), { remaining: 0, low: true, hint: "升级会员解锁日常不限" }],
    ["8 left", usage({}), { remaining: 8, low: false, hint: null }],
    ["unlimited free", usage({ quotaMsg: -1 }), null],
    ["a monthly plan", usage({ plan: "member", planTier: "month" }), null],
    ["a day pass with 3 left", usage({ plan: "member", planTier: "day", dailyMsg: 7 }), { remaining: 3, low: true, hint: "升级月卡解锁更高额度" }],
  ])("%s", (_name, u, line) => {
    expect(quotaLine(u)).toEqual(line);
  });
});

describe("the chat input", () => {
  it("quotes every line of the quote, then an empty line and the text", () => {
    expect(composeMessage("  my answer ", "line one\nline two")).toBe("> line one\n> line two\n\nmy answer");
    expect(composeMessage("  plain  ", null)).toBe("plain");
  });

  it("builds pending attachments from upload answers, refusing what it cannot use", () => {
    expect(toAttachment({ id: "1", url: "/uploads/a.png", name: "a.png", size: 5, mimeType: "image/png" })).toEqual({
      id: "1", type: "image", url: "/uploads/a.png", name: "a.png", size: 5, mimeType: "image/png",
    });
    expect(toAttachment({ id: 2, url: "/u/b.pdf", name: "b.pdf", size: 9, mimeType: "application/pdf" })?.type).toBe("file");
    expect(toAttachment({ id: "3" })).toBeNull();
    expect(toAttachment("x")).toBeNull();
  });

  it("cuts the quote preview by characters", () => {
    expect(firstChars("😀".repeat(101), 100)).toBe("😀".repeat(100));
    expect(firstChars("👨‍👩‍👧x", 1)).toBe("👨‍👩‍👧");
  });
});

describe("the message list", () => {
  const t = translator("en");
  it("labels days as today, yesterday or the date", () => {
    const now = new Date(2026, 4, 10, 9, 0).getTime();
    expect(dateLabel(new Date(2026, 4, 10, 0, 1).getTime(), t, now)).toBe("Today");
    expect(dateLabel(new Date(2026, 4, 9, 23, 59).getTime(), t, now)).toBe("Yesterday");
    expect(dateLabel(new Date(2025, 11, 3, 12, 0).getTime(), t, now)).toBe("2025-12-03");
  });

  it("shows attachment names decoded, and a lone percent sign unchanged", () => {
    expect(attachmentName("%E6%8A%A5%E5%91%8A.pdf")).toBe("报告.pdf");
    expect(attachmentName("100%.txt")).toBe("100%.txt");
    expect(attachmentName(undefined)).toBe("file");
    expect(sizeInKb(1536)).toBe("1.5 KB");
    expect(attachmentAddress("/uploads/x", "http://h:3100")).toBe("http://h:3100/uploads/x");
    expect(attachmentAddress("https://cdn/x", "http://h:3100")).toBe("https://cdn/x");
    expect(attachmentAddress("@evil.example/x", "http://h:3100")).toBe("http://h:3100/@evil.example/x");
  });

  it("reads an image fetched by the native side: its type and its bytes in base64", () => {
    expect(bytesOf(["image/png", "iVBORw0KGgoAAA=="])).toEqual({
      type: "image/png",
      bytes: Uint8Array.from([137, 80, 78, 71, 13, 10, 26, 10, 0, 0]),
    });
    expect(bytesOf(["image/gif", ""])).toEqual({ type: "image/gif", bytes: new Uint8Array(0) });
    // A type that is no image type is shown as PNG, never as a page or a script.
    expect(bytesOf(["text/html", "/w=="])?.type).toBe("image/png");
    expect(bytesOf(["image/png", "/w=="])?.bytes).toEqual(Uint8Array.from([255]));
    for (const wrong of [null, ["image/png"], ["image/png", [137, 80]], [1, "AA=="], ["image/png", "not base64!"]])
      expect(bytesOf(wrong)).toBeNull();
  });
});

describe("the sidebar", () => {
  it.each([
    ["13812345678", "138****5678"],
    ["123456", "123456"],
    ["1234567", "123****4567"],
  ])("masks %s as %s", (phone, shown) => {
    expect(maskPhone(phone)).toBe(shown);
  });

  it("counts an account created 36 hours ago as day 2", () => {
    const now = Date.UTC(2026, 0, 10);
    expect(companionDay(now - 36 * 3600_000, now)).toBe(2);
    expect(companionDay(now, now)).toBe(1);
  });
});

describe("the vault dialog", () => {
  it.each([
    [true, "", "", "请输入密码"],
    [true, "123", "123", "密码至少4位"],
    [true, "1234", "1235", "两次密码不一致"],
    [true, "1234", "1234", null],
    [false, "", "", "请输入密码"],
    [false, "1", "", null],
  ])("set-up %s, %j / %j: %s", (setup, password, confirmation, error) => {
    expect(vaultCheck(setup, password, confirmation)).toBe(error);
  });

  it("lies above every other layer of the page", () => {
    const src = join(__dirname, "../../src");
    const files = (dir: string): string[] =>
      readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]));
    const vaultSheet = readFileSync(join(src, "features/vault/vault.css"), "utf8");
    const vaultLevel = Number(/\.vault-overlay\s*\{[^}]*z-index:\s*(\d+)/.exec(vaultSheet)?.[1]);
    const levels = files(src)
      .filter((f) => /\.(css|tsx)$/.test(f) && !f.includes(join("features", "vault")))
      .flatMap((f) => [...readFileSync(f, "utf8").matchAll(/z-?index:\s*(\d[\d_]*)/gi)].map((m) => Number(m[1].replace(/_/g, ""))));
    expect(levels).toContain(9999);
    expect(Math.max(...levels)).toBeLessThan(vaultLevel);
  });
});

describe("the agent clients' failure texts", () => {
  const protocols = join(__dirname, "../../src/protocols");
  const source = (file: string) => readFileSync(join(protocols, file), "utf8");
  it.each([
    ["replySuperseded", "Another message was sent in this conversation", "此对话中已发送了另一条消息", source("openclaw_client.ts")],
    ["gatewayIdle", IDLE_TEXT, "网关已停止响应", source("reply_queue.ts")],
    ["pelmoNoReply", "Pelmo ended the stream without a reply", "Pelmo 结束了输出，但没有回复", source("ag_ui_client.ts")],
    ["notPaired", PAIRING_TEXT, "设备尚未配对。请在 OpenClaw 控制台或 Telegram 机器人中批准此设备，然后重试。", source("openclaw_client.ts")],
  ])("%s is shown in the user's language", (_key, english, chinese, client) => {
    // The text the client writes is the one looked up.
    expect(client).toContain(JSON.stringify(english).slice(1, -1));
    expect(agentFailureText(translator("zh"), english)).toBe(chinese);
    expect(agentFailureText(translator("en"), english)).toBe(english);
    expect(failureLineText(translator("zh"), `Error: ${english}`)).toBe(`回复失败：${chinese}`);
    expect(failureLineText(translator("en"), `Error: ${english}`)).toBe(`The reply failed: ${english}`);
  });

  it.each([
    ["Error: Disconnected from the server (stream_ended)", "与服务器的连接已断开。", "The connection to the server was lost."],
    ["Error: Disconnected from the server", "与服务器的连接已断开。", "The connection to the server was lost."],
    ["Error: Not connected", "回复失败：Not connected", "The reply failed: Not connected"],
  ])("shows the failure line of %s in the app's words", (content, chinese, english) => {
    expect(failureLineText(translator("zh"), content)).toBe(chinese);
    expect(failureLineText(translator("en"), content)).toBe(english);
  });

  it("leaves other texts as they are", () => {
    expect(agentFailureText(translator("zh"), "Gateway connect failed")).toBe("Gateway connect failed");
    expect(failureLineText(translator("zh"), "Error: Gateway connect failed")).toBe("回复失败：Gateway connect failed");
  });

  it.each([
    ["zh", 7_500, "正在重新连接服务器，8 秒后再试"],
    ["en", 7_500, "Reconnecting to the server: next try in 8 s"],
    ["zh", null, "正在重新连接服务器…"],
    ["en", null, "Reconnecting to the server…"],
  ] as const)("says in %s that it reconnects, and when (next try in %s ms), with the raw error only as its tooltip", (locale, inMs, shown) => {
    const before = useSettings.getState().locale;
    useSettings.setState({ locale });
    vi.useFakeTimers({ now: 1_000_000 });
    const error = "IO error: Connection refused (os error 111)";
    const out = renderToStaticMarkup(
      createElement(StatusBar, {
        connected: false,
        connecting: inMs === null,
        sessionId: null,
        mode: "builtin",
        error,
        reconnecting: { at: inMs === null ? null : 1_000_000 + inMs },
      }),
    );
    vi.useRealTimers();
    useSettings.setState({ locale: before });
    const visible = out.replace(/title="[^"]*"/g, "");
    expect(visible).toContain(shown);
    expect(visible).not.toContain("IO error");
    expect(out).toContain(`title="${error}"`);
    expect(out).toContain("status-bar-error");
  });

  it("shows the error itself once connected or when no reconnect is under way", () => {
    const out = (reconnecting: { at: number | null } | null, connected: boolean) =>
      renderToStaticMarkup(
        createElement(StatusBar, { connected, connecting: false, sessionId: null, mode: "builtin", error: "Unauthorized", reconnecting }),
      );
    expect(out(null, false)).toContain(">Unauthorized<");
    expect(out({ at: 5 }, true)).toContain(">Unauthorized<");
  });

  it.each([
    ["server", false, false, "chat.offlineServer"],
    ["server", false, true, "chat.offlineReconnecting"],
    ["gateway", false, true, "chat.offlineGateway"],
    ["localAgent", false, false, "chat.offlineLocalAgent"],
    ["server", true, true, null],
  ] as const)("gives the input on the %s route (connected %s, reconnecting %s) the reason %s", (route, connected, reconnecting, key) => {
    expect(offlineReason(route, connected, reconnecting)).toBe(key);
  });

  it("shows the pairing refusal in the status bar in Chinese", () => {
    const before = useSettings.getState().locale;
    useSettings.setState({ locale: "zh" });
    const out = renderToStaticMarkup(
      createElement(StatusBar, { connected: false, connecting: false, sessionId: null, mode: "openclaw", error: PAIRING_TEXT }),
    );
    useSettings.setState({ locale: before });
    expect(out).toContain("设备尚未配对");
    expect(out).not.toContain("Device not yet paired");
  });
});
