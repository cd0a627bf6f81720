// The account form's checks and flows (login screen and settings panel), free
// of React so they can be tested with fakes: what is checked in which order,
// which call is made, what the form shows afterwards.

import type { TranslationKey } from "../i18n";
import type { AccountAnswer } from "../platform_api/auth";
import type { FailureKind } from "../platform_api/client";
import type { LoginRecord } from "../stores/auth";

export type LoginView = "login" | "register" | "reset";

export interface LoginForm {
  phone: string;
  password: string;
  confirmPassword: string;
  code: string;
  newPassword: string;
  confirmNewPassword: string;
  inviteCode: string;
  agreed: boolean;
}

export type FieldName = keyof LoginForm;

export function emptyForm(): LoginForm {
  return {
    phone: "",
    password: "",
    confirmPassword: "",
    code: "",
    newPassword: "",
    confirmNewPassword: "",
    inviteCode: "",
    agreed: false,
  };
}

export const PHONE_MAX = 11;
export const CODE_MAX = 6;
export const MIN_NEW_PASSWORD = 6;
export const CODE_COUNTDOWN = 60;
export const RESET_RETURN_MS = 2000;

/** The invite code as typed: digits only, at most six. */
export function cleanInviteCode(text: string): string {
  return text.replace(/\D/g, "").slice(0, CODE_MAX);
}

/** The first failed check, with the field to put the cursor in. */
export interface Problem {
  key: TranslationKey;
  field: FieldName;
}

export function checkSendCode(form: LoginForm): Problem | null {
  if (form.phone.trim() === "") return { key: "settings.phoneRequired", field: "phone" };
  return null;
}

export function checkLogin(form: LoginForm): Problem | null {
  if (form.phone.trim() === "") return { key: "settings.phoneRequired", field: "phone" };
  if (form.password === "") return { key: "settings.passwordRequired", field: "password" };
  return null;
}

export function checkRegister(form: LoginForm): Problem | null {
  if (form.phone.trim() === "") return { key: "settings.phoneRequired", field: "phone" };
  if (form.password === "") return { key: "settings.passwordRequired", field: "password" };
  if (form.password !== form.confirmPassword) {
    return { key: "settings.passwordMismatch", field: "confirmPassword" };
  }
  if (form.code.trim() === "") return { key: "settings.codeRequired", field: "code" };
  if (!form.agreed) return { key: "settings.agreeRequired", field: "agreed" };
  return null;
}

export function checkReset(form: LoginForm): Problem | null {
  if (form.phone.trim() === "") return { key: "settings.phoneRequired", field: "phone" };
  if (form.newPassword.length < MIN_NEW_PASSWORD) {
    return { key: "settings.passwordRequired", field: "newPassword" };
  }
  if (form.newPassword !== form.confirmNewPassword) {
    return { key: "settings.passwordMismatch", field: "confirmNewPassword" };
  }
  // Checked as registration does: the platform cannot reset with no code.
  if (form.code.trim() === "") return { key: "settings.codeRequired", field: "code" };
  return null;
}

/** The plan as the page keeps it: both member kinds are "member". */
export function pagePlan(plan: string | undefined): string {
  if (plan === "member_builtin" || plan === "member_byok") return "member";
  return plan ?? "free";
}

export function loginRecord(answer: AccountAnswer): LoginRecord {
  return {
    userId: answer.userId,
    phone: answer.phone,
    token: answer.token,
    createdAt: answer.createdAt ?? null,
    plan: pagePlan(answer.plan),
    planExpires: answer.planExpires,
    planTier: answer.planTier ?? null,
    isByok: answer.isByok,
  };
}

/** The "trial-banner" detail a login or registration answer asks for, if any (one event). */
export function trialBanner(answer: AccountAnswer): "granted" | "expired" | null {
  if (answer.trialGranted) return "granted";
  if (answer.planJustExpired) return "expired";
  return null;
}

/** What the screen shows for a failed call: the server's text, or ours. */
export type ShownError = { text: string } | { key: TranslationKey; values?: Record<string, string> };

export function shownError(result: { ok?: false; kind: FailureKind; error: string }, fallback: string): ShownError {
  switch (result.kind) {
    case "server":
      return { text: result.error || fallback };
    case "network":
      return { key: "errors.network", values: { detail: result.error } };
    case "timeout":
      return { key: "errors.timeout" };
    case "unknown":
      return { key: "errors.unknownOutcome" };
    case "format":
      return { key: "errors.format", values: { detail: result.error } };
    case "address":
      return { key: "errors.address", values: { detail: result.error } };
  }
}
