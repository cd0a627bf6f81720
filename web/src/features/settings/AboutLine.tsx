// The about line: the program's name and version, the legal links, customer
// service and the changelog (with its dot while something is unseen).

import { Fragment } from "react";
import { useT } from "../../i18n";
import { call } from "../../native/commands";
import { APP_VERSION } from "../../platform_api/deployment";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { websitePage } from "./pending";

/** What the panel needs of the changelog's state (the red dot and the acknowledgement). */
export interface ChangelogLink {
  hasUnseen: boolean;
  /** The newest version the changelog knows, if any. */
  latestVersion: string | null;
  ack(request: {
    serverUrl: string;
    token: string;
    version: string;
    mode: "post";
    action: "clicked_detail";
    currentVersion: string;
  }): unknown;
}

function openUrl(url: string) {
  call("open_url", { url }).catch(() => {});
}

/** `locale`: the pending language, which the texts and links follow before Save. */
export function AboutLine({ locale, changelog }: { locale: string; changelog?: ChangelogLink | null }) {
  const t = useT();

  function openChangelog() {
    openUrl(websitePage(locale, "changelog"));
    const token = useAuth.getState().authToken;
    const version = changelog?.latestVersion;
    if (changelog && version && token) {
      changelog.ack({
        serverUrl: useSettings.getState().serverUrl,
        token,
        version,
        mode: "post",
        action: "clicked_detail",
        currentVersion: APP_VERSION,
      });
    }
  }

  const zh = locale === "zh";
  return (
    <div className="settings-about" lang={zh ? "zh-CN" : "en"}>
      <div className="settings-version">
        {zh ? "ZALTO 桌面版" : "ZALTO Desktop"}
        {" v"}
        {APP_VERSION}
      </div>
      <div className="settings-legal-links">
        {[
          { label: t("settings.userAgreement"), open: () => openUrl(websitePage(locale, "user-agreement")) },
          { label: t("settings.privacyPolicy"), open: () => openUrl(websitePage(locale, "privacy-policy")) },
          { label: zh ? "泽朵客服" : "ZALTO Service", open: () => window.dispatchEvent(new Event("open-cs")) },
          { label: zh ? "版本日志" : "Changelog", open: openChangelog, dot: changelog?.hasUnseen === true },
        ].map((link, i) => (
          <Fragment key={link.label}>
            {i > 0 && (
              <span className="settings-legal-sep" aria-hidden="true">
                ·
              </span>
            )}
            <button type="button" className="settings-legal-link" onClick={link.open}>
              {link.label}
              {link.dot && <span className="changelog-red-dot" aria-hidden="true" />}
            </button>
          </Fragment>
        ))}
      </div>
    </div>
  );
}
