// The complaint form: a report of illegal or harmful content to the platform's
// safety desk, with an optional e-mail address for the answer. What the user
// typed outlives a form closed by a click beside it or Escape: it is there
// again at the next opening (for the same login) until it is sent or the
// user cancels it.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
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
import { Field } from "../../ui/Field";
import "./settings.css";

const PROBLEM_TEXT: Record<ComplaintProblem, TranslationKey> = {
  description: "complaint.errorDescriptionRequired",
  email: "complaint.errorInvalidEmail",
  login: "complaint.errorLoginRequired",
};

/** The typed report of a form that closed unsent, with the login it belongs to. */
let draft: { token: string; description: string; email: string } | null = null;

function draftOf(token: string): { description: string; email: string } | null {
  if (draft !== null && draft.token !== token) draft = null;
  return draft;
}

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
    // The network's own words only inside the app's sentence, as every view shows them.
    else if (result.kind === "network" && !result.error) setError(t("complaint.errorNetwork"));
    else setError(failureText(t, result, t("complaint.errorGeneric")));
  }

  const titled = (body: ReactNode) => (
    <div className="complaint-overlay" onClick={(e) => e.target === e.currentTarget && !submitting && onClose()}>
      <div
        ref={ref}
        className={"complaint-box" + (sent === null && isLoggedIn ? " wide" : "")}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        tabIndex={-1}
      >
        <h2 id={`${id}-title`} className="complaint-title">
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
        <p className="complaint-message">{t("complaint.loginRequired")}</p>
        {okButton}
      </>,
    );
  }
  if (sent !== null) {
    return titled(
      <>
        <p className="complaint-message" role="status">
          {sent}
        </p>
        {okButton}
      </>,
    );
  }

  const canSubmit = description.trim() !== "" && !submitting;
  return titled(
    <>
      <p className="complaint-intro">{t("complaint.intro")}</p>
      <Field
        htmlFor={`${id}-description`}
        label={
          <>
            {t("complaint.descriptionLabel")} <span className="complaint-required">*</span>
          </>
        }
      >
        <textarea
          id={`${id}-description`}
          className="settings-input complaint-description"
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
        <div id={`${id}-count`} className="complaint-count">
          {complaintLength(description)} / {COMPLAINT_MAX}
        </div>
      </Field>
      <Field htmlFor={`${id}-email`} label={t("complaint.emailLabel")}>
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
        <div className="complaint-helper">{t("complaint.emailHelper")}</div>
      </Field>
      {error && (
        <div className="register-skill-error" role="alert">
          {error}
        </div>
      )}
      <div className="complaint-actions">
        <button type="button" className="settings-logout-btn complaint-cancel" onClick={cancel} disabled={submitting}>
          {t("complaint.cancel")}
        </button>
        <button type="button" className="settings-save" onClick={() => void submit()} disabled={!canSubmit}>
          {submitting ? "..." : t("complaint.submit")}
        </button>
      </div>
      <p className="complaint-disclaimer">{t("complaint.disclaimer")}</p>
    </>,
  );
}
