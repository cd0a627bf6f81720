// The version notice: what a new version brings ("pre", before updating) or
// what the installed one brought ("post").

import { useId, useRef, useState } from "react";
import { translator } from "../../i18n";
import type { ChangelogItem, ChangelogMode, VersionEntry } from "../../platform_api/changelog";
import { useDialog } from "../../ui/dialog";
import "./update.css";

export interface ChangelogDialogProps {
  entry: VersionEntry;
  mode: ChangelogMode;
  locale: "zh" | "en";
  /** The primary action is running (the update check): its button waits. */
  busy?: boolean;
  onPrimary(): void;
  onSecondary(): void;
  /** A click outside the dialog, or Escape. */
  onOutside(): void;
}

function itemParts(item: ChangelogItem): { title: string; detail?: string } {
  return typeof item === "string" ? { title: item } : item;
}

export function ChangelogDialog({ entry, mode, locale, busy, onPrimary, onSecondary, onOutside }: ChangelogDialogProps) {
  const t = translator(locale);
  const titleId = useId();
  const dialog = useRef<HTMLDivElement>(null);
  const [avatarFailed, setAvatarFailed] = useState(false);
  const items = entry.changelog?.[locale] ?? [];
  const quote = entry.mohuan_message?.[locale];

  useDialog(dialog, onOutside);

  return (
    <div
      className="changelog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget) onOutside();
      }}
    >
      {/* It shows unasked (at start, after a login, with the window's focus),
          maybe while the user types: it takes the keyboard itself, so a space
          or Enter typed on presses none of its buttons. Tab reaches them. */}
      <div className="changelog-dialog" ref={dialog} role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1} data-autofocus>
        <div className="changelog-header">
          {!avatarFailed && (
            <img className="changelog-avatar" src="/avatar/happy.jpg" alt={t("changelog.avatarAlt")} onError={() => setAvatarFailed(true)} />
          )}
          <div>
            <div className="changelog-title" id={titleId}>
              {t(mode === "pre" ? "changelog.preTitle" : "changelog.postTitle")}
            </div>
            <div className="changelog-version">
              <span className="changelog-version-num">v{entry.version}</span>
              {entry.force_update && <span className="changelog-force-badge">{t("changelog.forceBadge")}</span>}
            </div>
          </div>
        </div>
        {quote && (
          <div className="changelog-mohuan-quote">
            <span className="changelog-mohuan-icon" aria-hidden="true">
              💬
            </span>
            <span>{quote}</span>
          </div>
        )}
        <ul className="changelog-items">
          {items.map((item, i) => {
            const { title, detail } = itemParts(item);
            return (
              <li className="changelog-item" key={i}>
                <div className="changelog-item-title">
                  <span className="changelog-item-bullet" aria-hidden="true">
                    ·
                  </span>
                  <span>{title}</span>
                </div>
                {detail && <div className="changelog-item-detail">{detail}</div>}
              </li>
            );
          })}
        </ul>
        <div className="changelog-actions">
          {!entry.force_update && (
            <button type="button" className="changelog-btn changelog-btn-secondary" onClick={onSecondary}>
              {t(mode === "pre" ? "changelog.preSecondary" : "changelog.postSecondary")}
            </button>
          )}
          <button
            type="button"
            className="changelog-btn changelog-btn-primary"
            disabled={busy}
            aria-busy={busy || undefined}
            onClick={onPrimary}
          >
            {t(mode === "pre" ? "changelog.prePrimary" : "changelog.postPrimary")}
          </button>
        </div>
      </div>
    </div>
  );
}
