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
      <div className="settings-mode-card settings-privacy-card settings-switch-card">
        <span className="settings-mode-text">
          <span className="settings-mode-name" id={`${id}-personalization`}>
            {t("settings.personalizationTitle")}
          </span>
          <span className="settings-mode-desc" id={`${id}-personalization-desc`}>
            {t("settings.personalizationDesc")}
          </span>
        </span>
        <button
          type="button"
          className="settings-switch"
          role="switch"
          aria-checked={personalization}
          aria-labelledby={`${id}-personalization`}
          aria-describedby={`${id}-personalization-desc`}
          // aria-disabled, not disabled: the switch keeps the keyboard focus while busy.
          aria-disabled={personalizationBusy}
          onClick={() => !personalizationBusy && void flipPersonalization(!personalization)}
        >
          <span className="settings-switch-knob" aria-hidden="true" />
        </button>
      </div>
      {personalizationError && (
        <div className="settings-auth-error" role="alert">
          {personalizationError}
        </div>
      )}
      <button type="button" className="settings-mode-card settings-privacy-card settings-complaint-entry" onClick={onComplain}>
        <span className="settings-mode-text">
          <span className="settings-mode-name">
            {t("settings.complaintTitle")}
          </span>
          <span className="settings-mode-desc">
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
