// The account form's fields, messages and buttons for the view shown, inside
// the place's own <form> (which hands its submit to the form's `submit`).

import type { ReactNode } from "react";
import { useT, type TranslationKey } from "../../i18n";
import { call } from "../../native/commands";
import { WEBSITE_URL } from "../../platform_api/deployment";
import { cleanInviteCode, CODE_MAX, type FieldName } from "../account_flows";
import { errorText, type AccountForm } from "./use_account_form";

type PasswordField = "password" | "confirmPassword" | "newPassword" | "confirmNewPassword";

/** `locale`: the language of the legal pages the agreement links open. */
export function AccountFields({ form, locale }: { form: AccountForm; locale: string }) {
  const t = useT();
  const { id, view, values, busy, error, invalid, success, countdown, update, place } = form;
  const look = place.look;
  const errorId = `${id}-error`;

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
    className: look.input,
    value: values[name],
    onChange: (e: { target: { value: string } }) => update(name, e.target.value),
  });

  const labelled = (name: FieldName, label: TranslationKey, control: ReactNode) => (
    <div className={look.field}>
      <label className={look.label} htmlFor={`${id}-${name}`}>
        {t(label)}
      </label>
      {control}
    </div>
  );

  const password = (name: PasswordField, label: TranslationKey, placeholder: TranslationKey) =>
    labelled(
      name,
      label,
      <input
        {...input(name)}
        type="password"
        placeholder={t(placeholder)}
        autoComplete={name === "password" && view === "login" ? "current-password" : "new-password"}
      />,
    );

  const codeRow = labelled(
    "code",
    "settings.verificationCode",
    <div {...look.codeRow}>
      <input
        {...input("code")}
        placeholder="123456"
        maxLength={CODE_MAX}
        inputMode="numeric"
        autoComplete="one-time-code"
      />
      <button
        type="button"
        {...look.codeButton}
        onClick={() => void form.sendCode()}
        disabled={countdown > 0 || form.sendingCode}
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
    <>
      {labelled(
        "phone",
        "settings.phone",
        <input
          {...input("phone")}
          type="tel"
          placeholder={t("settings.phonePlaceholder")}
          maxLength={look.phoneMax}
          autoComplete="username"
          inputMode="tel"
        />,
      )}

      {view !== "reset" && password("password", "settings.password", "settings.passwordPlaceholder")}

      {view === "login" && (
        <button type="button" {...look.forgotLink} onClick={() => form.switchView("reset")}>
          {t("settings.forgotPassword")}
        </button>
      )}

      {view === "register" && (
        <>
          {password("confirmPassword", "settings.confirmPassword", "settings.confirmPasswordPlaceholder")}
          {codeRow}
          {labelled(
            "inviteCode",
            "settings.inviteCodeOptional",
            <input
              {...field("inviteCode")}
              className={look.input}
              value={values.inviteCode}
              onChange={(e) => update("inviteCode", cleanInviteCode(e.target.value))}
              placeholder="123456"
              inputMode="numeric"
              autoComplete="off"
            />,
          )}
          <div className={look.agreeRow}>
            <input
              {...field("agreed")}
              type="checkbox"
              className={look.agreeBox}
              checked={values.agreed}
              onChange={(e) => update("agreed", e.target.checked)}
            />
            <span className={look.agreeText}>
              <label htmlFor={`${id}-agreed`}>{t("settings.agreeTerms")}</label>{" "}
              <button type="button" className={look.agreeLink} onClick={() => openLegal("user-agreement")}>
                {t("settings.userAgreement")}
              </button>{" "}
              {t("settings.and")}{" "}
              <button type="button" className={look.agreeLink} onClick={() => openLegal("privacy-policy")}>
                {t("settings.privacyPolicy")}
              </button>
            </span>
          </div>
        </>
      )}

      {view === "reset" && (
        <>
          {codeRow}
          {password("newPassword", "settings.newPassword", "settings.newPasswordPlaceholder")}
          {password("confirmNewPassword", "settings.confirmNewPassword", "settings.newPasswordPlaceholder")}
        </>
      )}

      {look.keepsErrorLine ? (
        <div id={errorId} className={look.error} role="alert">
          {error ? errorText(t, error) : null}
        </div>
      ) : (
        error && (
          <div className={look.error} role="alert">
            {errorText(t, error)}
          </div>
        )
      )}
      {success && (
        <div className={look.success} role="status">
          {success}
        </div>
      )}

      <button type="submit" className={look.submit} disabled={busy || (view === "register" && !values.agreed)}>
        {submitLabel}
      </button>

      {view === "reset" && (
        <button type="button" {...look.backLink} onClick={() => form.switchView("login")}>
          {t("settings.backToLogin")}
        </button>
      )}
    </>
  );
}
