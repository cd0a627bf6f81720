// The screen shown while nobody is logged in: log in, register, or reset the
// password against the platform.

import {
  useCallback,
  useEffect,
  useId,
  useRef,
  useState,
  type FormEvent,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { useT, type Translate, type TranslationKey } from "../../i18n";
import { call } from "../../native/commands";
import * as account from "../../platform_api/auth";
import { WEBSITE_URL } from "../../platform_api/deployment";
import { useSettings } from "../../stores/settings";
import { isComposing } from "../../ui/keys";
import {
  checkLogin,
  checkRegister,
  checkReset,
  checkSendCode,
  cleanInviteCode,
  CODE_COUNTDOWN,
  CODE_MAX,
  emptyForm,
  PHONE_MAX,
  RESET_RETURN_MS,
  shownError,
  type FieldName,
  type LoginForm,
  type LoginView,
  type Problem,
  type ShownError,
} from "../../ui/account_flows";
import "./login.css";

function errorText(t: Translate, error: ShownError): string {
  return "text" in error ? error.text : t(error.key, error.values);
}

const TABS: LoginView[] = ["login", "register"];

/** `onLogin`: the shell's login, handed a successful answer; the screen stays busy until it is done. */
export default function LoginScreen({ onLogin }: { onLogin: (answer: account.AccountAnswer) => Promise<void> }) {
  const t = useT();
  const locale = useSettings((s) => s.locale);
  const [view, setView] = useState<LoginView>("login");
  const [form, setForm] = useState<LoginForm>(emptyForm);
  const [busy, setBusy] = useState(false);
  const [sendingCode, setSendingCode] = useState(false);
  const [error, setError] = useState<ShownError | null>(null);
  const [invalid, setInvalid] = useState<FieldName | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const returnTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  const id = useId();
  const errorId = `${id}-error`;
  const element = (name: string) => document.getElementById(`${id}-${name}`);
  const focusField = (name: FieldName) => element(name)?.focus();

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(returnTimer.current);
    };
  }, []);

  // The code countdown: one second at a time, down to 0.
  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  // Each view starts with the cursor in its first empty field.
  useEffect(() => {
    const order: FieldName[] =
      view === "reset"
        ? ["phone", "code", "newPassword", "confirmNewPassword"]
        : view === "register"
          ? ["phone", "password", "confirmPassword", "code"]
          : ["phone", "password"];
    const empty = (f: FieldName) => (document.getElementById(`${id}-${f}`) as HTMLInputElement | null)?.value === "";
    const first = order.find(empty) ?? order[0];
    document.getElementById(`${id}-${first}`)?.focus();
    // Only on a change of view: typing must not move the cursor.
  }, [view, id]);

  const update = useCallback(<K extends FieldName>(field: K, value: LoginForm[K]) => {
    setForm((f) => ({ ...f, [field]: value }));
    setInvalid((current) => (current === field ? null : current));
  }, []);

  function showProblem(problem: Problem) {
    setError({ key: problem.key });
    setInvalid(problem.field);
    focusField(problem.field);
  }

  function clearMessages() {
    setError(null);
    setInvalid(null);
  }

  function switchView(next: LoginView) {
    clearTimeout(returnTimer.current);
    clearMessages();
    setSuccess(null);
    setView(next);
  }

  const ctx = (): account.AccountContext => ({ serverUrl: useSettings.getState().serverUrl });

  async function sendCode() {
    clearMessages();
    const problem = checkSendCode(form);
    if (problem) return showProblem(problem);
    setSendingCode(true);
    const phone = form.phone.trim();
    const result =
      view === "reset" ? await account.sendResetCode(ctx(), phone) : await account.sendCode(ctx(), phone);
    if (!mounted.current) return;
    setSendingCode(false);
    if (!result.ok) return setError(shownError(result, "Failed"));
    setCountdown(CODE_COUNTDOWN);
    focusField("code");
  }

  async function logIn() {
    const problem = checkLogin(form);
    if (problem) return showProblem(problem);
    setBusy(true);
    const result = await account.login(ctx(), form.phone.trim(), form.password);
    if (!mounted.current) return;
    if (!result.ok) {
      setBusy(false);
      return setError(shownError(result, "Login failed"));
    }
    await enter(result.data);
  }

  async function registerAccount() {
    const problem = checkRegister(form);
    if (problem) return showProblem(problem);
    setBusy(true);
    const result = await account.register(
      ctx(),
      form.phone.trim(),
      form.password,
      form.code.trim(),
      form.inviteCode,
    );
    if (!mounted.current) return;
    if (!result.ok) {
      setBusy(false);
      return setError(shownError(result, "Register failed"));
    }
    await enter(result.data);
  }

  async function enter(answer: account.AccountAnswer) {
    await onLogin(answer);
    if (mounted.current) setBusy(false);
  }

  async function resetPassword() {
    setSuccess(null);
    const problem = checkReset(form);
    if (problem) return showProblem(problem);
    setBusy(true);
    const result = await account.resetPassword(
      ctx(),
      form.phone.trim(),
      form.code.trim(),
      form.newPassword,
    );
    if (!mounted.current) return;
    setBusy(false);
    if (!result.ok) return setError(shownError(result, "Reset failed"));
    setSuccess(t("settings.resetSuccess"));
    setForm((f) => ({ ...f, newPassword: "", confirmNewPassword: "", code: "" }));
    returnTimer.current = setTimeout(() => {
      setView("login");
      setSuccess(null);
    }, RESET_RETURN_MS);
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    clearMessages();
    if (view === "login") void logIn();
    else if (view === "register") void registerAccount();
    else void resetPassword();
  }

  // Enter that ends an IME composition picks the candidate; it must not submit.
  function guardComposition(e: KeyboardEvent<HTMLFormElement>) {
    if (e.key === "Enter" && isComposing(e)) e.preventDefault();
  }

  function onTabKey(e: KeyboardEvent<HTMLButtonElement>) {
    const at = TABS.indexOf(view);
    let next: LoginView | null = null;
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") next = TABS[(at + 1) % TABS.length];
    else if (e.key === "Home") next = TABS[0];
    else if (e.key === "End") next = TABS[TABS.length - 1];
    if (!next) return;
    e.preventDefault();
    switchView(next);
    element(`tab-${next}`)?.focus();
  }

  function openLegal(page: "user-agreement" | "privacy-policy") {
    const language = locale === "zh" ? "zh" : "en";
    call("open_url", { url: `${WEBSITE_URL}/${language}/${page}` }).catch(() => {});
  }

  const field = (name: FieldName) => ({
    id: `${id}-${name}`,
    "aria-invalid": invalid === name ? true : undefined,
    "aria-describedby": invalid === name ? errorId : undefined,
  });

  const input = (name: Exclude<FieldName, "agreed">) => ({
    ...field(name),
    className: "login-input",
    value: form[name],
    onChange: (e: { target: { value: string } }) => update(name, e.target.value),
  });

  const labelled = (name: FieldName, label: TranslationKey, control: ReactNode) => (
    <div className="login-field">
      <label className="login-label" htmlFor={`${id}-${name}`}>
        {t(label)}
      </label>
      {control}
    </div>
  );

  const password = (
    name: "password" | "confirmPassword" | "newPassword" | "confirmNewPassword",
    label: TranslationKey,
    placeholder: TranslationKey,
    autoComplete: "current-password" | "new-password",
  ) =>
    labelled(
      name,
      label,
      <input {...input(name)} type="password" placeholder={t(placeholder)} autoComplete={autoComplete} />,
    );

  const codeRow = labelled(
    "code",
    "settings.verificationCode",
      <div className="login-code-row">
        <input
          {...input("code")}
          placeholder="123456"
          maxLength={CODE_MAX}
          inputMode="numeric"
          autoComplete="one-time-code"
        />
        <button
          type="button"
          className="login-code-btn"
          onClick={() => void sendCode()}
          disabled={countdown > 0 || sendingCode}
          aria-live="polite"
        >
          {countdown > 0 ? t("settings.resendIn", { seconds: countdown }) : t("settings.sendCode")}
        </button>
      </div>,
  );

  const submitLabel =
    view === "login"
      ? t(busy ? "settings.loggingIn" : "settings.login")
      : view === "register"
        ? t(busy ? "settings.registering" : "settings.register")
        : t(busy ? "settings.resetting" : "settings.resetPassword");

  return (
    <div className="login-screen">
      <main className="login-card" aria-labelledby={`${id}-heading`}>
        <div className="login-brand">
          <img className="login-avatar" src="/avatar/happy.jpg" alt="泽朵" width={80} height={80} />
          <h1 className="login-heading" id={`${id}-heading`}>
            ZALTO
          </h1>
        </div>

        {view === "reset" ? (
          <h2 className="login-subheading">{t("settings.resetPassword")}</h2>
        ) : (
          <div className="login-tabs" role="tablist" aria-label={t("a11y.accountViews")}>
            {TABS.map((tab) => (
              <button
                key={tab}
                type="button"
                role="tab"
                className="login-tab"
                id={`${id}-tab-${tab}`}
                aria-selected={view === tab}
                aria-controls={`${id}-form`}
                tabIndex={view === tab ? 0 : -1}
                onClick={() => view !== tab && switchView(tab)}
                onKeyDown={onTabKey}
              >
                {t(tab === "login" ? "settings.login" : "settings.register")}
              </button>
            ))}
          </div>
        )}

        <form
          className="login-form"
          id={`${id}-form`}
          role={view === "reset" ? undefined : "tabpanel"}
          aria-labelledby={view === "reset" ? undefined : `${id}-tab-${view}`}
          aria-busy={busy}
          noValidate
          onSubmit={submit}
          onKeyDown={guardComposition}
        >
          {labelled(
            "phone",
            "settings.phone",
            <input
              {...input("phone")}
              type="tel"
              placeholder={t("settings.phonePlaceholder")}
              maxLength={PHONE_MAX}
              autoComplete="username"
              inputMode="tel"
            />,
          )}

          {view !== "reset" &&
            password(
              "password",
              "settings.password",
              "settings.passwordPlaceholder",
              view === "login" ? "current-password" : "new-password",
            )}

          {view === "login" && (
            <button type="button" className="login-link" onClick={() => switchView("reset")}>
              {t("settings.forgotPassword")}
            </button>
          )}

          {view === "register" && (
            <>
              {password(
                "confirmPassword",
                "settings.confirmPassword",
                "settings.confirmPasswordPlaceholder",
                "new-password",
              )}
              {codeRow}
              {labelled(
                "inviteCode",
                "settings.inviteCodeOptional",
                <input
                  {...field("inviteCode")}
                  className="login-input"
                  value={form.inviteCode}
                  onChange={(e) => update("inviteCode", cleanInviteCode(e.target.value))}
                  placeholder="123456"
                  inputMode="numeric"
                  autoComplete="off"
                />,
              )}
              <div className="login-agree">
                <input
                  {...field("agreed")}
                  type="checkbox"
                  checked={form.agreed}
                  onChange={(e) => update("agreed", e.target.checked)}
                />
                <span>
                  <label htmlFor={`${id}-agreed`}>{t("settings.agreeTerms")}</label>{" "}
                  <button type="button" className="login-link" onClick={() => openLegal("user-agreement")}>
                    {t("settings.userAgreement")}
                  </button>{" "}
                  {t("settings.and")}{" "}
                  <button type="button" className="login-link" onClick={() => openLegal("privacy-policy")}>
                    {t("settings.privacyPolicy")}
                  </button>
                </span>
              </div>
            </>
          )}

          {view === "reset" && (
            <>
              {codeRow}
              {password("newPassword", "settings.newPassword", "settings.newPasswordPlaceholder", "new-password")}
              {password(
                "confirmNewPassword",
                "settings.confirmNewPassword",
                "settings.newPasswordPlaceholder",
                "new-password",
              )}
            </>
          )}

          <div id={errorId} className="login-error" role="alert">
            {error ? errorText(t, error) : null}
          </div>
          {success && (
            <div className="login-success" role="status">
              {success}
            </div>
          )}

          <button
            type="submit"
            className="login-submit"
            disabled={busy || (view === "register" && !form.agreed)}
          >
            {submitLabel}
          </button>

          {view === "reset" && (
            <button type="button" className="login-link centered" onClick={() => switchView("login")}>
              {t("settings.backToLogin")}
            </button>
          )}
        </form>
      </main>
    </div>
  );
}
