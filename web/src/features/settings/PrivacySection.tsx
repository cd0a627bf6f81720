// The privacy section: the personalization switch, changed at once on the
// platform, and the entry to the complaint form.

import { useEffect, useId, useRef, useState } from "react";
import { useT } from "../../i18n";
import { Latest } from "../../lib/latest";
import { readPersonalization, writePersonalization } from "../../platform_api/personalization";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { failureText } from "../../ui/failure_text";
import { Section } from "./Section";

export function PrivacySection({ onComplain }: { onComplain: () => void }) {
  const t = useT();
  const id = useId();
  const authToken = useAuth((s) => s.authToken);
  const storeServerUrl = useSettings((s) => s.serverUrl);
  const personalization = useSettings((s) => s.personalizationEnabled);
  const [personalizationBusy, setPersonalizationBusy] = useState(false);
  const [personalizationError, setPersonalizationError] = useState<string | null>(null);
  const [personalizationRequests] = useState(() => new Latest());
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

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
    setPersonalizationError(result.error ? failureText(t, result, "") : t("settings.personalizationFailMsg"));
  }

  return (
    <Section title="settings.privacySection">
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
      <button type="button" className="settings-mode-card" style={{ textAlign: "left", width: "100%" }} onClick={onComplain}>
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
    </Section>
  );
}
