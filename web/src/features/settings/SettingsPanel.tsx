// The settings panel: connection settings edited as pending values until
// Save, the account (log in, register, reset, log out), personalization
// switched at once on the platform, the invite and complaint overlays, and the
// about line with its links. Each section is a file of its own.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useT } from "../../i18n";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { PanelHeader } from "../../ui/PanelHeader";
import { AboutLine, type ChangelogLink } from "./AboutLine";
import { AccountSection, type AccountSectionProps } from "./AccountSection";
import { InviteEntry } from "./InviteEntry";
import { LanguageSection } from "./LanguageSection";
import { ModelSection } from "./ModelSection";
import { ModeSection } from "./ModeSection";
import { pendingFrom, savePending, type EditPending, type Pending } from "./pending";
import { PrivacySection } from "./PrivacySection";
import "./settings.css";

export type { ChangelogLink } from "./AboutLine";

const InviteModal = lazy(() => import("./InviteModal"));
const ComplaintForm = lazy(() => import("./ComplaintForm"));

const SAVED_MS = 2000;

export interface SettingsPanelProps {
  onClose: () => void;
  changelog?: ChangelogLink | null;
  /** The shell's login, handed a successful answer. */
  onLogin: AccountSectionProps["onLogin"];
  /** The shell's logout (which closes this panel). */
  onLogout: () => void;
  /** Resolves once the platform address may carry a password. */
  ready?: AccountSectionProps["ready"];
}

export default function SettingsPanel({ onClose, changelog, onLogin, onLogout, ready }: SettingsPanelProps) {
  const t = useT();
  const userId = useAuth((s) => s.userId);
  const authToken = useAuth((s) => s.authToken);
  const storeServerUrl = useSettings((s) => s.serverUrl);

  // The pending values belong to the user they were taken for: a login or
  // logout inside the panel takes them afresh from that user's settings.
  const [pendingFor, setPendingFor] = useState(userId);
  const [pending, setPending] = useState<Pending>(() => pendingFrom(useSettings.getState()));
  if (pendingFor !== userId) {
    setPendingFor(userId);
    setPending(pendingFrom(useSettings.getState()));
  }
  const edit: EditPending = (key, value) => setPending((p) => ({ ...p, [key]: value }));

  const [saved, setSaved] = useState(false);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [complaintOpen, setComplaintOpen] = useState(false);

  const savedTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const closeButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    const timers = savedTimers.current;
    closeButton.current?.focus();
    return () => {
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);

  function save() {
    savePending(pending, useSettings.getState());
    setSaved(true);
    const timer = setTimeout(() => {
      savedTimers.current.delete(timer);
      setSaved(false);
    }, SAVED_MS);
    savedTimers.current.add(timer);
  }

  return (
    <div className="settings-panel">
      <PanelHeader
        className="settings-header"
        titleClassName="settings-title"
        title={t("settings.title")}
        trail={
          <button type="button" className="settings-close" onClick={onClose} aria-label={t("a11y.close")} ref={closeButton}>
            <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true">
              <path d="M2 2 L12 12 M12 2 L2 12" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" />
            </svg>
          </button>
        }
      />

      <div className="settings-body">
        <AccountSection pending={pending} onLogin={onLogin} onLogout={onLogout} ready={ready} />
        {authToken && <InviteEntry onOpen={() => setInviteOpen(true)} />}
        <ModeSection pending={pending} edit={edit} />
        {pending.mode === "builtin" && <ModelSection pending={pending} edit={edit} />}
        <LanguageSection pending={pending} edit={edit} />
        <PrivacySection onComplain={() => setComplaintOpen(true)} />

        <button type="button" className={"settings-save" + (saved ? " saved" : "")} onClick={save} aria-live="polite">
          {saved ? t("settings.saved") : t("settings.save")}
        </button>

        <AboutLine locale={pending.locale} changelog={changelog} />
      </div>

      <Suspense fallback={null}>
        {inviteOpen && (
          <InviteModal token={authToken} serverUrl={storeServerUrl} onClose={() => setInviteOpen(false)} />
        )}
        {complaintOpen && <ComplaintForm onClose={() => setComplaintOpen(false)} />}
      </Suspense>
    </div>
  );
}
