// The complaint form: a report of illegal or harmful content to the platform's
// safety desk, with an optional e-mail address for the answer. What the user
// typed outlives a form closed by a click beside it or Escape: it is there
// again at the next opening (for the same login) until it is sent or the
// user cancels it.

import { useEffect, useId, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { useT, type TranslationKey } from "../../i18n";
import {
  checkComplaint,
  COMPLAINT_MAX,
  complaintLength,
  limitComplaint,
  sendComplaint,
  type ComplaintProblem,
} from "../../platform_api/complaint";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { useDialog } from "../../ui/dialog";
import { failureText } from "../../ui/failure_text";

const PROBLEM_TEXT: Record<ComplaintProblem, TranslationKey> = {
  description: "complaint.errorDescriptionRequired",
  email: "complaint.errorInvalidEmail",
  login: "complaint.errorLoginRequired",
};

const overlay: CSSProperties = {
  position: "fixed",
  inset: 0,
  background: "#00000080",
  display: "flex",
  alignItems: "center",
  justifyContent: "center",
  zIndex: 1000,
};

/** The typed report of a form that closed unsent, with the login it belongs to. */
let draft: { token: string; description: string; email: string } | null = null;

function draftOf(token: string): { description: string; email: string } | null {
  if (draft !== null && draft.token !== token) draft = null;
  return draft;
}

const box: CSSProperties = {
  background: "var(--color-surface)",
  borderRadius: 16,
  padding: 24,
  width: 360,
  maxWidth: "90vw",
  maxHeight: "90vh",
  overflowY: "auto",
  display: "flex",
  flexDirection: "column",
  gap: 12,
};

export default function ComplaintForm({ onClose }: { onClose: () => void }) {
  const t = useT();
  const id = useId();
  const ref = useRef<HTMLDivElement>(null);
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const token = useAuth((s) => s.authToken);
  const [kept] = useState(() => draftOf(useAuth.getState().authToken));
  const [description, setDescription] = useState(kept?.description ?? "");
  const [email, setEmail] = useState(kept?.email ?? "");
  const keep = (change: { description?: string; email?: string }) => {
    draft = { token, description, email, ...change };
  };
  const cancel = () => {
    draft = null;
    onClose();
  };
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<string | null>(null);
  const mounted = useRef(true);
  useDialog(ref, () => !submitting && onClose());

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  async function submit() {
    setError(null);
    const token = useAuth.getState().authToken;
    const problem = checkComplaint(description, email, token);
    if (problem) return setError(t(PROBLEM_TEXT[problem]));
    setSubmitting(true);
    const result = await sendComplaint({ serverUrl: useSettings.getState().serverUrl, token }, description, email);
    // A report that went out is no draft any more, whether or not the form is still open.
    if (result.ok) draft = null;
    if (!mounted.current) return;
    setSubmitting(false);
    if (result.ok) setSent(result.message || t("complaint.successMessage"));
    else if (result.kind === "network") setError(result.error || t("complaint.errorNetwork"));
    else setError(failureText(t, result, t("complaint.errorGeneric")));
  }

  const titled = (body: ReactNode) => (
    <div style={overlay} onClick={(e) => e.target === e.currentTarget && !submitting && onClose()}>
      <div
        ref={ref}
        style={{ ...box, width: sent === null && isLoggedIn ? 480 : 360 }}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        tabIndex={-1}
      >
        <h2 id={`${id}-title`} style={{ fontSize: 18, fontWeight: 700 }}>
          {sent === null ? t("complaint.title") : t("complaint.successTitle")}
        </h2>
        {body}
      </div>
    </div>
  );

  const okButton = (
    <button type="button" className="settings-save" onClick={onClose} data-autofocus>
      {t("complaint.ok")}
    </button>
  );

  if (!isLoggedIn) {
    return titled(
      <>
        <p style={{ fontSize: 14, lineHeight: 1.6 }}>{t("complaint.loginRequired")}</p>
        {okButton}
      </>,
    );
  }
  if (sent !== null) {
    return titled(
      <>
        <p style={{ fontSize: 14, lineHeight: 1.6 }} role="status">
          {sent}
        </p>
        {okButton}
      </>,
    );
  }

  const canSubmit = description.trim() !== "" && !submitting;
  return titled(
    <>
      <p style={{ fontSize: 13, lineHeight: 1.6, color: "var(--color-text-secondary)" }}>{t("complaint.intro")}</p>
      <div className="settings-field">
        <label className="settings-label" htmlFor={`${id}-description`}>
          {t("complaint.descriptionLabel")} <span style={{ color: "#ef4444" }}>*</span>
        </label>
        <textarea
          id={`${id}-description`}
          className="settings-input"
          style={{ minHeight: 140, resize: "vertical", fontFamily: "inherit" }}
          placeholder={t("complaint.descriptionPlaceholder")}
          value={description}
          onChange={(e) => {
            const value = limitComplaint(e.target.value);
            setDescription(value);
            keep({ description: value });
          }}
          aria-describedby={`${id}-count`}
          data-autofocus
        />
        <div id={`${id}-count`} style={{ fontSize: 12, color: "var(--color-text-muted)", textAlign: "right" }}>
          {complaintLength(description)} / {COMPLAINT_MAX}
        </div>
      </div>
      <div className="settings-field">
        <label className="settings-label" htmlFor={`${id}-email`}>
          {t("complaint.emailLabel")}
        </label>
        <input
          id={`${id}-email`}
          className="settings-input"
          type="email"
          autoComplete="email"
          placeholder={t("complaint.emailPlaceholder")}
          value={email}
          onChange={(e) => {
            setEmail(e.target.value);
            keep({ email: e.target.value });
          }}
        />
        <div style={{ fontSize: 12, color: "var(--color-text-muted)" }}>{t("complaint.emailHelper")}</div>
      </div>
      {error && (
        <div className="register-skill-error" role="alert">
          {error}
        </div>
      )}
      <div style={{ display: "flex", gap: 8, justifyContent: "flex-end" }}>
        <button type="button" className="settings-logout-btn" onClick={cancel} disabled={submitting} style={{ color: "var(--color-text-primary)", borderColor: "var(--color-border)" }}>
          {t("complaint.cancel")}
        </button>
        <button type="button" className="settings-save" onClick={() => void submit()} disabled={!canSubmit}>
          {submitting ? "..." : t("complaint.submit")}
        </button>
      </div>
      <p style={{ fontSize: 11, color: "var(--color-text-muted)" }}>{t("complaint.disclaimer")}</p>
    </>,
  );
}
