// The account form's state and flows (log in, register, reset the password,
// send a code), shared by the login screen and the settings panel; `place`
// says where they differ.

import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { useT, type Translate } from "../../i18n";
import * as account from "../../platform_api/auth";
import { useSettings } from "../../stores/settings";
import {
  checkLogin,
  checkRegister,
  checkReset,
  checkSendCode,
  CODE_COUNTDOWN,
  emptyForm,
  RESET_RETURN_MS,
  shownError,
  type FieldName,
  type LoginForm,
  type LoginView,
  type Problem,
  type ShownError,
} from "../account_flows";
import { isComposing } from "../keys";
import type { AccountPlace, EnterOptions } from "./places";

/** How long the text after a login or registration stays. */
const ENTRY_SUCCESS_MS = 2000;

export function errorText(t: Translate, error: ShownError): string {
  return "text" in error ? error.text : t(error.key, error.values);
}

// Enter that ends an IME composition picks the candidate; it must not submit.
export function guardComposition(e: KeyboardEvent<HTMLFormElement>) {
  if (e.key === "Enter" && isComposing(e)) e.preventDefault();
}

export interface AccountFormOptions {
  /** The shell's login, handed a successful answer; the form stays busy until it is done. */
  onLogin: (answer: account.AccountAnswer, options: EnterOptions) => Promise<void>;
  /** The platform address the calls go to (read at each call); the store's by default. */
  serverUrl?: () => string;
  /**
   * Resolves once that address may carry a password: the start's server pick
   * replaces a stored address of an older release (plain ws, say). At once by default.
   */
  ready?: () => Promise<void>;
}

const storeServerUrl = () => useSettings.getState().serverUrl;
const readyNow = () => Promise.resolve();

/** Where an account call goes: the address as it is once `ready` has resolved, not before. */
export async function accountContext(serverUrl: () => string, ready: () => Promise<void>): Promise<account.AccountContext> {
  await ready();
  return { serverUrl: serverUrl() };
}

export function useAccountForm(place: AccountPlace, { onLogin, serverUrl = storeServerUrl, ready = readyNow }: AccountFormOptions) {
  const t = useT();
  const [view, setView] = useState<LoginView>("login");
  const [values, setValues] = useState<LoginForm>(emptyForm);
  const [busy, setBusy] = useState(false);
  const [sendingCode, setSendingCode] = useState(false);
  const [error, setError] = useState<ShownError | null>(null);
  const [invalid, setInvalid] = useState<FieldName | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [countdown, setCountdown] = useState(0);
  const returnTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const successTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);
  const id = useId();
  const guidesCursor = place.guidesCursor;
  const focusField = (name: FieldName) => {
    if (guidesCursor) document.getElementById(`${id}-${name}`)?.focus();
  };

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(returnTimer.current);
      clearTimeout(successTimer.current);
    };
  }, []);

  // The code countdown: one second at a time, down to 0, whatever view is shown.
  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((c) => Math.max(0, c - 1)), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  // Each view starts with the cursor in its first empty field.
  useEffect(() => {
    if (!guidesCursor) return;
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
  }, [view, id, guidesCursor]);

  const update = useCallback(<K extends FieldName>(field: K, value: LoginForm[K]) => {
    setValues((f) => ({ ...f, [field]: value }));
    setInvalid((current) => (current === field ? null : current));
  }, []);

  function showProblem(problem: Problem) {
    setError({ key: problem.key });
    if (!guidesCursor) return;
    setInvalid(problem.field);
    focusField(problem.field);
  }

  function clearError() {
    setError(null);
    setInvalid(null);
  }

  function switchView(next: LoginView) {
    clearTimeout(returnTimer.current);
    clearError();
    setSuccess(null);
    setView(next);
  }

  const ctx = () => accountContext(serverUrl, ready);

  async function sendCode() {
    clearError();
    const problem = checkSendCode(values);
    if (problem) return showProblem(problem);
    setSendingCode(true);
    const from = document.activeElement;
    const phone = values.phone.trim();
    const result =
      view === "reset" ? await account.sendResetCode(await ctx(), phone) : await account.sendCode(await ctx(), phone);
    if (!mounted.current) return;
    setSendingCode(false);
    if (!result.ok) return setError(shownError(result, place.failed.sendCode));
    setCountdown(CODE_COUNTDOWN);
    // To the code field, unless the user went on to another field while the
    // code was on its way: what they type there stays there.
    const now = document.activeElement;
    if (now === from || now === null || now === document.body) focusField("code");
  }

  async function logInOrRegister(register: boolean) {
    const problem = register ? checkRegister(values) : checkLogin(values);
    if (problem) return showProblem(problem);
    setBusy(true);
    const phone = values.phone.trim();
    const result = register
      ? await account.register(await ctx(), phone, values.password, values.code.trim(), values.inviteCode)
      : await account.login(await ctx(), phone, values.password);
    if (!mounted.current) return;
    if (!result.ok) {
      setBusy(false);
      return setError(shownError(result, register ? place.failed.register : place.failed.login));
    }
    await onLogin(result.data, place.enter);
    if (!mounted.current) return;
    setBusy(false);
    const after = place.afterEntry;
    if (!after) return;
    setSuccess(t(register ? after.register : after.login));
    setValues((f) => ({ ...f, phone: "", password: "", confirmPassword: "", code: "", inviteCode: "" }));
    clearTimeout(successTimer.current);
    successTimer.current = setTimeout(() => setSuccess(null), ENTRY_SUCCESS_MS);
  }

  async function resetPassword() {
    const problem = checkReset(values);
    if (problem) return showProblem(problem);
    setBusy(true);
    const result = await account.resetPassword(await ctx(), values.phone.trim(), values.code.trim(), values.newPassword);
    if (!mounted.current) return;
    setBusy(false);
    if (!result.ok) return setError(shownError(result, place.failed.reset));
    setSuccess(t("settings.resetSuccess"));
    setValues((f) => ({ ...f, newPassword: "", confirmNewPassword: "", code: "" }));
    returnTimer.current = setTimeout(() => {
      setView("login");
      setSuccess(null);
    }, RESET_RETURN_MS);
  }

  function submit(e: FormEvent) {
    e.preventDefault();
    if (busy) return;
    clearError();
    setSuccess(null);
    void (view === "reset" ? resetPassword() : logInOrRegister(view === "register"));
  }

  return {
    place,
    /** The base of the fields' element ids (`${id}-phone`, ...). */
    id,
    view,
    values,
    busy,
    sendingCode,
    error,
    invalid,
    success,
    countdown,
    update,
    switchView,
    sendCode,
    submit,
  };
}

export type AccountForm = ReturnType<typeof useAccountForm>;
