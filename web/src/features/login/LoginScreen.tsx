// The screen shown while nobody is logged in: log in, register, or reset the
// password against the platform.

import type { KeyboardEvent } from "react";
import { useT } from "../../i18n";
import { useSettings } from "../../stores/settings";
import type { LoginView } from "../../ui/account_flows";
import { AccountFields } from "../../ui/account_form/AccountFields";
import { LOGIN_SCREEN } from "../../ui/account_form/places";
import { guardComposition, useAccountForm, type AccountFormOptions } from "../../ui/account_form/use_account_form";
import "./login.css";

const TABS: LoginView[] = ["login", "register"];

/** `onLogin`: the shell's login, handed a successful answer; the screen stays busy until it is done. */
export default function LoginScreen({ onLogin, ready }: Pick<AccountFormOptions, "onLogin" | "ready">) {
  const t = useT();
  const locale = useSettings((s) => s.locale);
  const form = useAccountForm(LOGIN_SCREEN, { onLogin, ready });
  const { id, view, busy, switchView } = form;

  function onTabKey(e: KeyboardEvent<HTMLButtonElement>) {
    const at = TABS.indexOf(view);
    let next: LoginView | null = null;
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") next = TABS[(at + 1) % TABS.length];
    else if (e.key === "Home") next = TABS[0];
    else if (e.key === "End") next = TABS[TABS.length - 1];
    if (!next) return;
    e.preventDefault();
    switchView(next);
    document.getElementById(`${id}-tab-${next}`)?.focus();
  }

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
          onSubmit={form.submit}
          onKeyDown={guardComposition}
        >
          <AccountFields form={form} locale={locale} />
        </form>
      </main>
    </div>
  );
}
