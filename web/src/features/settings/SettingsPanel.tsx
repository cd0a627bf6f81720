// The settings panel: connection settings edited as pending values until
// Save, the account (log in, register, reset, log out), personalization
// switched at once on the platform, the invite and complaint overlays, and the
// about line with its links.

import { Fragment, lazy, Suspense, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent, type ReactNode } from "react";
import { useT, type Translate, type TranslationKey } from "../../i18n";
import { Latest } from "../../lib/latest";
import { call } from "../../native/commands";
import * as account from "../../platform_api/auth";
import { APP_VERSION } from "../../platform_api/deployment";
import { readPersonalization, writePersonalization } from "../../platform_api/personalization";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import {
  checkLogin,
  checkRegister,
  checkReset,
  checkSendCode,
  cleanInviteCode,
  CODE_COUNTDOWN,
  CODE_MAX,
  emptyForm,
  RESET_RETURN_MS,
  shownError,
  type FieldName,
  type LoginForm,
  type LoginView,
  type ShownError,
} from "../../ui/account_flows";
import { isComposing } from "../../ui/keys";
import { LANGUAGES, MODELS, MODES, PROVIDERS, pendingFrom, savePending, websitePage, type Pending } from "./pending";
import "./settings.css";

const InviteModal = lazy(() => import("./InviteModal"));
const ComplaintForm = lazy(() => import("./ComplaintForm"));

const SAVED_MS = 2000;
const SUCCESS_MS = 2000;

/** What the panel needs of the changelog's state (the red dot and the acknowledgement). */
export interface ChangelogLink {
  hasUnseen: boolean;
  /** The newest version the changelog knows, if any. */
  latestVersion: string | null;
  ack(request: {
    serverUrl: string;
    token: string;
    version: string;
    mode: "post";
    action: "clicked_detail";
    currentVersion: string;
  }): unknown;
}

export interface SettingsPanelProps {
  onClose: () => void;
  changelog?: ChangelogLink | null;
  /** The shell's login, handed a successful answer. */
  onLogin: (answer: account.AccountAnswer) => Promise<void>;
  /** The shell's logout (which closes this panel). */
  onLogout: () => void;
}

function shown(t: Translate, error: ShownError): string {
  return "text" in error ? error.text : t(error.key, error.values);
}

function openUrl(url: string) {
  call("open_url", { url }).catch(() => {});
}

export default function SettingsPanel({ onClose, changelog, onLogin, onLogout }: SettingsPanelProps) {
  const t = useT();
  const id = useId();
  const userId = useAuth((s) => s.userId);
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const phone = useAuth((s) => s.phone);
  const authToken = useAuth((s) => s.authToken);
  const storeServerUrl = useSettings((s) => s.serverUrl);
  const personalization = useSettings((s) => s.personalizationEnabled);

  // The pending values belong to the user they were taken for: a login or
  // logout inside the panel takes them afresh from that user's settings.
  const [pendingFor, setPendingFor] = useState(userId);
  const [pending, setPending] = useState<Pending>(() => pendingFrom(useSettings.getState()));
  if (pendingFor !== userId) {
    setPendingFor(userId);
    setPending(pendingFrom(useSettings.getState()));
  }
  const edit = <K extends keyof Pending>(key: K, value: Pending[K]) => setPending((p) => ({ ...p, [key]: value }));

  const [saved, setSaved] = useState(false);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [complaintOpen, setComplaintOpen] = useState(false);
  const [personalizationBusy, setPersonalizationBusy] = useState(false);
  const [personalizationError, setPersonalizationError] = useState<string | null>(null);
  const [personalizationRequests] = useState(() => new Latest());

  const [tab, setTab] = useState<LoginView>("login");
  const [form, setForm] = useState<LoginForm>(emptyForm);
  const [busy, setBusy] = useState(false);
  const [sendingCode, setSendingCode] = useState(false);
  const [error, setError] = useState<ShownError | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);

  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const mounted = useRef(true);
  const closeButton = useRef<HTMLButtonElement>(null);
  const later = (fn: () => void, ms: number) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      fn();
    }, ms);
    timers.current.add(timer);
    return timer;
  };

  useEffect(() => {
    mounted.current = true;
    const pendingTimers = timers.current;
    closeButton.current?.focus();
    return () => {
      mounted.current = false;
      for (const timer of pendingTimers) clearTimeout(timer);
    };
  }, []);

  // The code countdown runs on whatever tab is shown.
  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  // The platform's copy of the switch, read at open and for every new token.
  useEffect(() => {
    if (!authToken) return;
    const ticket = personalizationRequests.next();
    void readPersonalization({ serverUrl: storeServerUrl, token: authToken }).then((enabled) => {
      if (enabled !== null && personalizationRequests.isCurrent(ticket)) {
        useSettings.getState().setPersonalizationEnabled(enabled);
      }
    });
    return () => personalizationRequests.invalidate();
  }, [authToken, storeServerUrl, personalizationRequests]);

  async function flipPersonalization(next: boolean) {
    setPersonalizationError(null);
    const token = useAuth.getState().authToken;
    if (!token) return setPersonalizationError(t("settings.personalizationLoginPromptMsg"));
    const settings = useSettings.getState();
    const previous = settings.personalizationEnabled;
    settings.setPersonalizationEnabled(next);
    setPersonalizationBusy(true);
    // A read still on its way must not undo the user's choice.
    const ticket = personalizationRequests.next();
    const result = await writePersonalization({ serverUrl: settings.serverUrl, token }, next);
    if (!mounted.current) return;
    setPersonalizationBusy(false);
    if (result.ok || !personalizationRequests.isCurrent(ticket)) return;
    useSettings.getState().setPersonalizationEnabled(previous);
    // A failure that carries no message of its own gets the panel's text.
    setPersonalizationError(result.error ? shown(t, shownError(result, "")) : t("settings.personalizationFailMsg"));
  }

  function save() {
    savePending(pending, useSettings.getState());
    setSaved(true);
    later(() => setSaved(false), SAVED_MS);
  }

  // --- the account form ---

  const serverUrl = () => pending.serverUrl || useSettings.getState().serverUrl;
  const update = <K extends FieldName>(field: K, value: LoginForm[K]) => setForm((f) => ({ ...f, [field]: value }));
  const clearMessages = () => {
    setError(null);
    setSuccess(null);
  };
  const switchTab = (next: LoginView) => {
    setTab(next);
    setError(null);
  };

  async function sendCode() {
    setError(null);
    const problem = checkSendCode(form);
    if (problem) return setError({ key: problem.key });
    setSendingCode(true);
    const ctx = { serverUrl: serverUrl() };
    const phoneNumber = form.phone.trim();
    const result =
      tab === "reset" ? await account.sendResetCode(ctx, phoneNumber) : await account.sendCode(ctx, phoneNumber);
    if (!mounted.current) return;
    setSendingCode(false);
    if (!result.ok) return setError(shownError(result, "Failed to send code"));
    setCountdown(CODE_COUNTDOWN);
  }

  async function enter(answer: account.AccountAnswer, successKey: TranslationKey) {
    await onLogin(answer);
    if (!mounted.current) return;
    setBusy(false);
    setSuccess(t(successKey));
    setForm((f) => ({ ...f, phone: "", password: "", confirmPassword: "", code: "", inviteCode: "" }));
    later(() => setSuccess(null), SUCCESS_MS);
  }

  async function submitAccount() {
    clearMessages();
    const register = tab === "register";
    const problem = register ? checkRegister(form) : checkLogin(form);
    if (problem) return setError({ key: problem.key });
    setBusy(true);
    const ctx = { serverUrl: serverUrl() };
    const phoneNumber = form.phone.trim();
    const result = register
      ? await account.register(ctx, phoneNumber, form.password, form.code.trim(), form.inviteCode)
      : await account.login(ctx, phoneNumber, form.password);
    if (!mounted.current) return;
    if (!result.ok) {
      setBusy(false);
      return setError(shownError(result, "Unknown error"));
    }
    await enter(result.data, register ? "settings.registerSuccess" : "settings.loginSuccess");
  }

  async function submitReset() {
    clearMessages();
    const problem = checkReset(form);
    if (problem) return setError({ key: problem.key });
    setBusy(true);
    const result = await account.resetPassword(
      { serverUrl: serverUrl() },
      form.phone.trim(),
      form.code.trim(),
      form.newPassword,
    );
    if (!mounted.current) return;
    setBusy(false);
    if (!result.ok) return setError(shownError(result, "Reset failed"));
    setSuccess(t("settings.resetSuccess"));
    setForm((f) => ({ ...f, newPassword: "", confirmNewPassword: "", code: "" }));
    later(() => {
      setTab("login");
      setSuccess(null);
    }, RESET_RETURN_MS);
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    void (tab === "reset" ? submitReset() : submitAccount());
  }

  function guardComposition(e: KeyboardEvent<HTMLFormElement>) {
    if (e.key === "Enter" && isComposing(e)) e.preventDefault();
  }

  // --- the about line ---

  function openChangelog() {
    openUrl(websitePage(pending.locale, "changelog"));
    const token = useAuth.getState().authToken;
    const version = changelog?.latestVersion;
    if (changelog && version && token) {
      changelog.ack({
        serverUrl: useSettings.getState().serverUrl,
        token,
        version,
        mode: "post",
        action: "clicked_detail",
        currentVersion: APP_VERSION,
      });
    }
  }

  const zh = pending.locale === "zh";
  const field = (name: FieldName) => `${id}-${name}`;
  const input = (name: Exclude<FieldName, "agreed">, label: TranslationKey, props: Record<string, unknown> = {}) => (
    <div className="settings-field">
      <label className="settings-label" htmlFor={field(name)}>
        {t(label)}
      </label>
      <input
        id={field(name)}
        className="settings-input"
        value={form[name]}
        onChange={(e) => update(name, e.target.value)}
        {...props}
      />
    </div>
  );
  const password = (name: "password" | "confirmPassword" | "newPassword" | "confirmNewPassword", label: TranslationKey, placeholder: TranslationKey) =>
    input(name, label, { type: "password", placeholder: t(placeholder), autoComplete: name === "password" && tab === "login" ? "current-password" : "new-password" });
  const codeRow = (
    <div className="settings-field">
      <label className="settings-label" htmlFor={field("code")}>
        {t("settings.verificationCode")}
      </label>
      <div style={{ display: "flex", gap: 8 }}>
        <input
          id={field("code")}
          className="settings-input"
          style={{ flex: 1, minWidth: 0 }}
          value={form.code}
          onChange={(e) => update("code", e.target.value)}
          maxLength={CODE_MAX}
          placeholder="123456"
          inputMode="numeric"
          autoComplete="one-time-code"
        />
        <button
          type="button"
          className="settings-submode-btn"
          style={{ flexShrink: 0, whiteSpace: "nowrap", fontVariantNumeric: "tabular-nums" }}
          onClick={() => void sendCode()}
          disabled={countdown > 0 || sendingCode}
        >
          {countdown > 0 ? t("settings.resendIn", { seconds: countdown }) : t("settings.sendCode")}
        </button>
      </div>
    </div>
  );

  const submitLabel =
    tab === "login"
      ? t(busy ? "settings.loggingIn" : "settings.login")
      : tab === "register"
        ? t(busy ? "settings.registering" : "settings.register")
        : t(busy ? "settings.resetting" : "settings.resetPassword");

  const messages = (
    <>
      {error && (
        <div className="settings-auth-error" role="alert">
          {shown(t, error)}
        </div>
      )}
      {success && (
        <div className="settings-auth-success" role="status">
          {success}
        </div>
      )}
    </>
  );

  const section = (title: TranslationKey, body: ReactNode, extra?: { id?: string }) => (
    <section className="settings-section" aria-labelledby={`${id}-${extra?.id ?? title}`}>
      <h3 className="settings-section-title" id={`${id}-${extra?.id ?? title}`}>
        {t(title)}
      </h3>
      {body}
    </section>
  );

  return (
    <div className="settings-panel">
      <div className="settings-header">
        <h2 className="settings-title">{t("settings.title")}</h2>
        <button type="button" className="settings-close" onClick={onClose} aria-label={t("a11y.close")} ref={closeButton}>
          <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
            <path d="M2 2 L12 12 M12 2 L2 12" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
          </svg>
        </button>
      </div>

      <div className="settings-body">
        {section(
          "settings.account",
          isLoggedIn ? (
            <>
              <div className="settings-account-info">
                <span className="settings-account-phone">{phone || userId}</span>
                <button type="button" className="settings-logout-btn" onClick={onLogout}>
                  {t("settings.logout")}
                </button>
              </div>
              {success && (
                <div className="settings-auth-success" role="status">
                  {success}
                </div>
              )}
            </>
          ) : (
            <form className="settings-auth-form" onSubmit={submit} onKeyDown={guardComposition} noValidate aria-busy={busy}>
              <div className="settings-submode-row" role="group">
                {(["login", "register"] as const).map((name) => (
                  <button
                    key={name}
                    type="button"
                    className={"settings-submode-btn" + (tab === name ? " active" : "")}
                    aria-pressed={tab === name}
                    onClick={() => switchTab(name)}
                  >
                    {t(name === "login" ? "settings.login" : "settings.register")}
                  </button>
                ))}
              </div>
              {input("phone", "settings.phone", {
                type: "tel",
                placeholder: t("settings.phonePlaceholder"),
                autoComplete: "username",
                inputMode: "tel",
              })}
              {tab !== "reset" && password("password", "settings.password", "settings.passwordPlaceholder")}
              {tab === "login" && (
                <button
                  type="button"
                  className="settings-legal-link"
                  style={{ alignSelf: "flex-end", color: "#C4845A", textDecoration: "none" }}
                  onClick={() => {
                    setTab("reset");
                    setError(null);
                    setSuccess(null);
                  }}
                >
                  {t("settings.forgotPassword")}
                </button>
              )}
              {tab === "register" && (
                <>
                  {password("confirmPassword", "settings.confirmPassword", "settings.confirmPasswordPlaceholder")}
                  {codeRow}
                  <div className="settings-field">
                    <label className="settings-label" htmlFor={field("inviteCode")}>
                      {t("settings.inviteCodeOptional")}
                    </label>
                    <input
                      id={field("inviteCode")}
                      className="settings-input"
                      value={form.inviteCode}
                      onChange={(e) => update("inviteCode", cleanInviteCode(e.target.value))}
                      placeholder="123456"
                      inputMode="numeric"
                      autoComplete="off"
                    />
                  </div>
                  <div className="settings-agree-row">
                    <input
                      id={field("agreed")}
                      type="checkbox"
                      className="settings-agree-checkbox"
                      checked={form.agreed}
                      onChange={(e) => update("agreed", e.target.checked)}
                    />
                    <span className="settings-agree-text">
                      <label htmlFor={field("agreed")}>{t("settings.agreeTerms")}</label>{" "}
                      <button type="button" className="settings-agree-link" onClick={() => openUrl(websitePage(pending.locale, "user-agreement"))}>
                        {t("settings.userAgreement")}
                      </button>{" "}
                      {t("settings.and")}{" "}
                      <button type="button" className="settings-agree-link" onClick={() => openUrl(websitePage(pending.locale, "privacy-policy"))}>
                        {t("settings.privacyPolicy")}
                      </button>
                    </span>
                  </div>
                </>
              )}
              {tab === "reset" && (
                <>
                  {codeRow}
                  {password("newPassword", "settings.newPassword", "settings.newPasswordPlaceholder")}
                  {password("confirmNewPassword", "settings.confirmNewPassword", "settings.newPasswordPlaceholder")}
                </>
              )}
              {messages}
              <button type="submit" className="settings-auth-btn" disabled={busy || (tab === "register" && !form.agreed)}>
                {submitLabel}
              </button>
              {tab === "reset" && (
                <button
                  type="button"
                  className="settings-legal-link"
                  style={{ alignSelf: "center" }}
                  onClick={() => {
                    setTab("login");
                    setError(null);
                    setSuccess(null);
                  }}
                >
                  {t("settings.backToLogin")}
                </button>
              )}
            </form>
          ),
        )}

        {authToken && (
          <button type="button" className="settings-invite-entry" onClick={() => setInviteOpen(true)}>
            <span className="settings-invite-icon" aria-hidden="true">
              🎁
            </span>
            <span className="settings-invite-text">
              <span className="settings-invite-title" style={{ display: "block" }}>
                {t("settings.inviteFriendsTitle")}
              </span>
              <span className="settings-invite-sub" style={{ display: "block" }}>
                {t("settings.inviteFriendsSub")}
              </span>
            </span>
            <span className="settings-invite-arrow" aria-hidden="true">
              ›
            </span>
          </button>
        )}

        {section(
          "settings.connectionMode",
          <div className="settings-mode-list" role="radiogroup" aria-labelledby={`${id}-settings.connectionMode`}>
            {MODES.map((mode) => {
              const active = pending.mode === mode.value;
              return (
                <div
                  key={mode.value}
                  className={"settings-mode-card" + (active ? " active" : "")}
                  style={active ? { borderColor: mode.accent } : undefined}
                  role="radio"
                  aria-checked={active}
                  tabIndex={0}
                  onClick={() => edit("mode", mode.value)}
                  onKeyDown={(e) => {
                    if (e.key !== " " && e.key !== "Enter") return;
                    e.preventDefault();
                    edit("mode", mode.value);
                  }}
                >
                  <span className="settings-mode-radio">
                    <span className="settings-radio-outer" style={active ? { borderColor: mode.accent } : undefined}>
                      {active && <span className="settings-radio-inner" style={{ background: mode.accent }} />}
                    </span>
                  </span>
                  <span className="settings-mode-text">
                    <span className="settings-mode-name" style={{ display: "block" }}>
                      {t(mode.name)}
                    </span>
                    <span className="settings-mode-desc" style={{ display: "block" }}>
                      {t(mode.desc)}
                    </span>
                  </span>
                </div>
              );
            })}
          </div>,
        )}

        {pending.mode === "builtin" &&
          section(
            "settings.model",
            <>
              <div className="settings-submode-row">
                {(["free", "byok"] as const).map((sub) => (
                  <button
                    key={sub}
                    type="button"
                    className={"settings-submode-btn" + (pending.builtinSubMode === sub ? " active" : "")}
                    aria-pressed={pending.builtinSubMode === sub}
                    onClick={() => edit("builtinSubMode", sub)}
                  >
                    <span className="settings-submode-main" style={{ display: "block" }}>
                      {t(sub === "free" ? "modes.builtinFree" : "modes.builtinByok")}
                    </span>
                    {sub === "free" && (
                      <span className="settings-submode-sub" style={{ display: "block" }}>
                        {t("modes.builtinFreeDesc")}
                      </span>
                    )}
                  </button>
                ))}
              </div>
              {pending.builtinSubMode === "free" ? (
                <select
                  className="settings-select"
                  value={pending.selectedModel}
                  onChange={(e) => edit("selectedModel", e.target.value)}
                  aria-label={t("settings.model")}
                >
                  {MODELS.map((m) => (
                    <option key={m.value} value={m.value}>
                      {m.label}
                    </option>
                  ))}
                </select>
              ) : (
                <>
                  <div className="settings-field">
                    <label className="settings-label" htmlFor={`${id}-provider`}>
                      {t("settings.provider")}
                    </label>
                    <select
                      id={`${id}-provider`}
                      className="settings-select"
                      value={pending.provider}
                      onChange={(e) => edit("provider", e.target.value)}
                    >
                      {PROVIDERS.map((p) => (
                        <option key={p.value} value={p.value}>
                          {p.label}
                        </option>
                      ))}
                    </select>
                  </div>
                  <div className="settings-field">
                    <label className="settings-label" htmlFor={`${id}-apikey`}>
                      {t("settings.apiKey")}
                    </label>
                    <input
                      id={`${id}-apikey`}
                      className="settings-input"
                      type="password"
                      autoComplete="off"
                      spellCheck={false}
                      placeholder={t("settings.apiKeyPlaceholder")}
                      value={pending.apiKey}
                      onChange={(e) => edit("apiKey", e.target.value)}
                    />
                  </div>
                </>
              )}
            </>,
          )}

        {section(
          "settings.language",
          <div className="settings-lang-row">
            {LANGUAGES.map((language) => (
              <button
                key={language.value}
                type="button"
                lang={language.value === "zh" ? "zh-CN" : "en"}
                className={"settings-lang-btn" + (pending.locale === language.value ? " active" : "")}
                aria-pressed={pending.locale === language.value}
                onClick={() => edit("locale", language.value)}
              >
                {language.label}
              </button>
            ))}
          </div>,
        )}

        {section(
          "settings.privacySection",
          <>
            <div className="settings-mode-card" style={{ cursor: "default" }}>
              <span className="settings-mode-text" style={{ flex: 1 }}>
                <span className="settings-mode-name" id={`${id}-personalization`} style={{ display: "block" }}>
                  {t("settings.personalizationTitle")}
                </span>
                <span className="settings-mode-desc" id={`${id}-personalization-desc`} style={{ display: "block" }}>
                  {t("settings.personalizationDesc")}
                </span>
              </span>
              <button
                type="button"
                role="switch"
                aria-checked={personalization}
                aria-labelledby={`${id}-personalization`}
                aria-describedby={`${id}-personalization-desc`}
                // aria-disabled, not disabled: the switch keeps the keyboard focus while busy.
                aria-disabled={personalizationBusy}
                onClick={() => !personalizationBusy && void flipPersonalization(!personalization)}
                style={{
                  position: "relative",
                  flexShrink: 0,
                  width: 42,
                  height: 24,
                  borderRadius: 12,
                  border: "none",
                  padding: 0,
                  background: personalization ? "#F4A56A" : "#E5E5E5",
                  transition: "background 0.2s",
                  opacity: personalizationBusy ? 0.6 : 1,
                  cursor: personalizationBusy ? "wait" : "pointer",
                }}
              >
                <span
                  aria-hidden="true"
                  style={{
                    position: "absolute",
                    top: 3,
                    left: personalization ? 21 : 3,
                    width: 18,
                    height: 18,
                    borderRadius: "50%",
                    background: "#fff",
                    boxShadow: "0 1px 3px rgba(0,0,0,0.2)",
                    transition: "left 0.2s",
                  }}
                />
              </button>
            </div>
            {personalizationError && (
              <div className="settings-auth-error" role="alert">
                {personalizationError}
              </div>
            )}
            <button type="button" className="settings-mode-card" style={{ textAlign: "left", width: "100%" }} onClick={() => setComplaintOpen(true)}>
              <span className="settings-mode-text" style={{ flex: 1 }}>
                <span className="settings-mode-name" style={{ display: "block" }}>
                  {t("settings.complaintTitle")}
                </span>
                <span className="settings-mode-desc" style={{ display: "block" }}>
                  {t("settings.complaintDesc")}
                </span>
              </span>
              <span className="settings-invite-arrow" aria-hidden="true">
                ›
              </span>
            </button>
          </>,
        )}

        <button type="button" className={"settings-save" + (saved ? " saved" : "")} onClick={save} aria-live="polite">
          {saved ? t("settings.saved") : t("settings.save")}
        </button>

        <div className="settings-about" lang={zh ? "zh-CN" : "en"}>
          <div className="settings-version">
            {zh ? "ZALTO 桌面版" : "ZALTO Desktop"}
            {" v"}
            {APP_VERSION}
          </div>
          <div className="settings-legal-links">
            {[
              { label: t("settings.userAgreement"), open: () => openUrl(websitePage(pending.locale, "user-agreement")) },
              { label: t("settings.privacyPolicy"), open: () => openUrl(websitePage(pending.locale, "privacy-policy")) },
              { label: zh ? "泽朵客服" : "ZALTO Service", open: () => window.dispatchEvent(new Event("open-cs")) },
              { label: zh ? "版本日志" : "Changelog", open: openChangelog, dot: changelog?.hasUnseen === true },
            ].map((link, i) => (
              <Fragment key={link.label}>
                {i > 0 && (
                  <span className="settings-legal-sep" aria-hidden="true">
                    ·
                  </span>
                )}
                <button type="button" className="settings-legal-link" onClick={link.open}>
                  {link.label}
                  {link.dot && <span className="changelog-red-dot" aria-hidden="true" />}
                </button>
              </Fragment>
            ))}
          </div>
        </div>
      </div>

      <Suspense fallback={null}>
        {inviteOpen && (
          <InviteModal token={authToken} serverUrl={pending.serverUrl || storeServerUrl} onClose={() => setInviteOpen(false)} />
        )}
        {complaintOpen && <ComplaintForm onClose={() => setComplaintOpen(false)} />}
      </Suspense>
    </div>
  );
}
