// The main screen while the chat is not built yet: the frame with the
// sidebar, the logged-in account and its logout.

import { useT, type TranslationKey } from "../../i18n";
import { useAuth } from "../../stores/auth";

type AccountView = "settings" | "skills" | "memory" | "membership";

// ACCOUNT VIEWS: entries of the minimal shell until the sidebar has its own buttons.
const ENTRIES: Array<[AccountView, TranslationKey]> = [
  ["settings", "sidebar.settings"],
  ["skills", "skills.title"],
  ["memory", "memory.title"],
  ["membership", "membership.title"],
];

export interface HomeScreenProps {
  /** Opens an account view over the main panel. */
  onOpenView?: (view: AccountView) => void;
}

export default function HomeScreen({ onOpenView }: HomeScreenProps) {
  const t = useT();
  const phone = useAuth((s) => s.phone);
  const userId = useAuth((s) => s.userId);
  const logout = useAuth((s) => s.logout);
  const who = phone || userId;

  return (
    <div className="app">
      <nav className="sidebar" aria-label={t("modes.builtin")}>
        <div className="sidebar-header">
          <span className="app-title">ZALTO</span>
        </div>
        {onOpenView && (
          <div className="sidebar-footer-grid" role="group" aria-label={t("a11y.accountEntries")}>
            {ENTRIES.map(([view, label]) => (
              <button key={view} type="button" className="footer-btn" title={t(label)} onClick={() => onOpenView(view)}>
                {t(label)}
              </button>
            ))}
          </div>
        )}
        <div className="sidebar-footer">
          <div className="sidebar-footer-info">
            <span className="sidebar-user-status" title={who} aria-label={t("a11y.signedInAs", { phone: who })}>
              {who}
            </span>
          </div>
          <div className="sidebar-footer-grid">
            <button type="button" className="footer-btn" onClick={logout}>
              {t("settings.logout")}
            </button>
          </div>
        </div>
      </nav>
      <main className="main-panel">
        <div className="empty-state">
          <div className="assistant-avatar avatar-breathe" style={{ width: 96, height: 96 }}>
            <img src="/avatar/idle.jpg" alt="泽朵" />
          </div>
          <h2>{t("chat.emptyTitle")}</h2>
          <p>{t("chat.emptySubtitle")}</p>
        </div>
      </main>
    </div>
  );
}
