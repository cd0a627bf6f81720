// The two places that show the account form, side by side: everything in which
// the login screen and the settings panel's account section differ is here.

import type { ButtonHTMLAttributes, HTMLAttributes } from "react";
import type { TranslationKey } from "../../i18n";
import { PHONE_MAX } from "../account_flows";

/** What a login from the form asks of the shell's `enter`. */
export interface EnterOptions {
  /**
   * The settings panel's login: the local OpenClaw running for the last user
   * stops first, and this user's installation is looked for afterwards.
   */
  localOpenclaw?: boolean;
}

/** The class names (and a few other attributes) of the form's markup. */
export interface AccountLook {
  field: string;
  label: string;
  input: string;
  /** The phone field's limit, where the place has one. */
  phoneMax?: number;
  forgotLink: ButtonHTMLAttributes<HTMLButtonElement>;
  codeRow: HTMLAttributes<HTMLDivElement>;
  codeButton: ButtonHTMLAttributes<HTMLButtonElement>;
  agreeRow: string;
  agreeBox?: string;
  agreeText?: string;
  agreeLink: string;
  /** The error line stays in the page while empty, so that it is announced and fields can point at it. */
  keepsErrorLine: boolean;
  error: string;
  success: string;
  submit: string;
  backLink: ButtonHTMLAttributes<HTMLButtonElement>;
}

export interface AccountPlace {
  /** The texts of failures that bring no message of their own. */
  failed: { sendCode: string; login: string; register: string; reset: string };
  /**
   * Each view starts in its first empty field, a refused check marks its
   * field and puts the cursor there, a sent code moves it to the code field.
   */
  guidesCursor: boolean;
  /** After a login or registration: this text for a while, the fields emptied (none: the place goes away). */
  afterEntry: { login: TranslationKey; register: TranslationKey } | null;
  enter: EnterOptions;
  look: AccountLook;
}

export const LOGIN_SCREEN: AccountPlace = {
  failed: { sendCode: "Failed", login: "Login failed", register: "Register failed", reset: "Reset failed" },
  guidesCursor: true,
  afterEntry: null,
  enter: {},
  look: {
    field: "login-field",
    label: "login-label",
    input: "login-input",
    phoneMax: PHONE_MAX,
    forgotLink: { className: "login-link" },
    codeRow: { className: "login-code-row" },
    codeButton: { className: "login-code-btn", "aria-live": "polite" },
    agreeRow: "login-agree",
    agreeLink: "login-link",
    keepsErrorLine: true,
    error: "login-error",
    success: "login-success",
    submit: "login-submit",
    backLink: { className: "login-link centered" },
  },
};

export const SETTINGS_PANEL: AccountPlace = {
  failed: { sendCode: "Failed to send code", login: "Unknown error", register: "Unknown error", reset: "Reset failed" },
  guidesCursor: false,
  afterEntry: { login: "settings.loginSuccess", register: "settings.registerSuccess" },
  enter: { localOpenclaw: true },
  look: {
    field: "settings-field",
    label: "settings-label",
    input: "settings-input",
    forgotLink: { className: "settings-legal-link settings-forgot-link" },
    codeRow: { className: "settings-code-row" },
    codeButton: { className: "settings-submode-btn" },
    agreeRow: "settings-agree-row",
    agreeBox: "settings-agree-checkbox",
    agreeText: "settings-agree-text",
    agreeLink: "settings-agree-link",
    keepsErrorLine: false,
    error: "settings-auth-error",
    success: "settings-auth-success",
    submit: "settings-auth-btn",
    backLink: { className: "settings-legal-link settings-back-link" },
  },
};
