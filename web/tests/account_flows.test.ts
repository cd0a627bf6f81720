import { describe, expect, it } from "vitest";
import {
  checkLogin,
  checkRegister,
  checkReset,
  checkSendCode,
  cleanInviteCode,
  emptyForm,
  loginRecord,
  pagePlan,
  shownError,
  trialBanner,
  type LoginForm,
} from "../src/ui/account_flows";
import { accountContext } from "../src/ui/account_form/use_account_form";

const good: LoginForm = {
  ...emptyForm(),
  phone: "13800000000",
  password: "secret",
  confirmPassword: "secret",
  code: "123456",
  newPassword: "newsecret",
  confirmNewPassword: "newsecret",
  agreed: true,
};

describe("checks, in order, before any request", () => {
  it.each([
    ["login: phone of blanks", checkLogin, { phone: "  " }, "settings.phoneRequired"],
    ["login: no password", checkLogin, { password: "" }, "settings.passwordRequired"],
    ["register: phone first", checkRegister, { phone: "", password: "" }, "settings.phoneRequired"],
    ["register: password", checkRegister, { password: "", confirmPassword: "" }, "settings.passwordRequired"],
    ["register: mismatch before code", checkRegister, { confirmPassword: "other", code: "" }, "settings.passwordMismatch"],
    ["register: code before agreement", checkRegister, { code: " ", agreed: false }, "settings.codeRequired"],
    ["register: agreement", checkRegister, { agreed: false }, "settings.agreeRequired"],
    ["reset: phone", checkReset, { phone: "" }, "settings.phoneRequired"],
    ["reset: 5 characters", checkReset, { newPassword: "12345", confirmNewPassword: "12345" }, "settings.passwordRequired"],
    ["reset: mismatch", checkReset, { confirmNewPassword: "x" }, "settings.passwordMismatch"],
    ["reset: no code", checkReset, { code: "" }, "settings.codeRequired"],
    ["send code: phone", checkSendCode, { phone: "" }, "settings.phoneRequired"],
  ] as const)("%s", (_name, check, change, key) => {
    expect(check({ ...good, ...change })?.key).toBe(key);
  });

  it("passes a complete form", () => {
    for (const check of [checkLogin, checkRegister, checkReset, checkSendCode]) expect(check(good)).toBeNull();
  });
});

describe("answers", () => {
  it.each([
    ["member_builtin", "member"],
    ["member_byok", "member"],
    ["free", "free"],
    ["enterprise", "enterprise"],
    [undefined, "free"],
  ])("plan %s is kept as %s", (plan, kept) => {
    expect(pagePlan(plan)).toBe(kept);
  });

  it("makes the login record of an account answer", () => {
    expect(loginRecord({ userId: "u", phone: "p", token: "t", plan: "member_byok", isByok: true })).toEqual({
      userId: "u", phone: "p", token: "t", createdAt: null, plan: "member", planExpires: undefined, planTier: null, isByok: true,
    });
  });

  it("asks for the trial banner", () => {
    const a = { userId: "u", phone: "", token: "t" };
    expect(trialBanner({ ...a, trialGranted: true, planJustExpired: true })).toBe("granted");
    expect(trialBanner({ ...a, planJustExpired: true })).toBe("expired");
    expect(trialBanner(a)).toBeNull();
  });

  it("shows the server's text, else the fallback, else a text of ours", () => {
    expect(shownError({ ok: false, kind: "server", error: "busy" }, "Login failed")).toEqual({ text: "busy" });
    expect(shownError({ ok: false, kind: "server", error: "" }, "Login failed")).toEqual({ text: "Login failed" });
    expect(shownError({ ok: false, kind: "timeout", error: "x" }, "Login failed")).toEqual({ key: "errors.timeout" });
    expect(shownError({ ok: false, kind: "unknown", error: "x" }, "Register failed")).toEqual({ key: "errors.unknownOutcome" });
    expect(shownError({ ok: false, kind: "network", error: "refused" }, "x")).toEqual({ key: "errors.network", values: { detail: "refused" } });
  });

  it("keeps digits only in the invite code, six at most", () => {
    expect(cleanInviteCode("12a3-45 678")).toBe("123456");
    expect(cleanInviteCode("１２３")).toBe("");
  });
});

describe("where a login, a registration or a code request goes", () => {
  it("is the address as the start's server pick left it: the form waits for the pick", async () => {
    // An older release's stored address until the pick answers.
    let address = "ws://platform.zalto.chat:3100/ws";
    let answerPick!: () => void;
    const picked = new Promise<void>((resolve) => (answerPick = resolve));
    const context = accountContext(() => address, () => picked);
    let settled = false;
    void context.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    address = "wss://platform.zalto.chat/ws";
    answerPick();
    expect(await context).toEqual({ serverUrl: "wss://platform.zalto.chat/ws" });
  });
});
