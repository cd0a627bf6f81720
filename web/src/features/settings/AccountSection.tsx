// The settings panel's account section: who is logged in and the logout, or
// the account form (log in, register, reset the password).

import { useT } from "../../i18n";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { AccountFields } from "../../ui/account_form/AccountFields";
import { SETTINGS_PANEL } from "../../ui/account_form/places";
import { guardComposition, useAccountForm, type AccountFormOptions } from "../../ui/account_form/use_account_form";
import type { Pending } from "./pending";
import { Section } from "./Section";

export interface AccountSectionProps {
  pending: Pending;
  /** The shell's login, handed a successful answer. */
  onLogin: AccountFormOptions["onLogin"];
  /** The shell's logout (which closes the panel). */
  onLogout: () => void;
  ready?: AccountFormOptions["ready"];
}

export function AccountSection({ pending, onLogin, onLogout, ready }: AccountSectionProps) {
  const t = useT();
  const userId = useAuth((s) => s.userId);
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const phone = useAuth((s) => s.phone);
  const form = useAccountForm(SETTINGS_PANEL, {
    onLogin,
    serverUrl: () => useSettings.getState().serverUrl,
    ready,
  });
  const { view, success, switchView } = form;

  return (
    <Section title="settings.account">
      {isLoggedIn ? (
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
        <form className="settings-auth-form" onSubmit={form.submit} onKeyDown={guardComposition} noValidate aria-busy={form.busy}>
          <div className="settings-submode-row" role="group">
            {(["login", "register"] as const).map((name) => (
              <button
                key={name}
                type="button"
                className={"settings-submode-btn" + (view === name ? " active" : "")}
                aria-pressed={view === name}
                onClick={() => switchView(name)}
              >
                {t(name === "login" ? "settings.login" : "settings.register")}
              </button>
            ))}
          </div>
          <AccountFields form={form} locale={pending.locale} />
        </form>
      )}
    </Section>
  );
}
