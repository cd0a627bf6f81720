// The invite view: the user's invite code with this month's and all-time
// rewards, copying the code or a share text, the platform's poster (shown and
// saved to a file), and a new code.

import { useEffect, useId, useRef, useState } from "react";
import { useT } from "../../i18n";
import { call } from "../../native/commands";
import {
  earnedDays,
  fetchInviteStatus,
  pendingFirstPurchases,
  posterFileName,
  posterUrl,
  regenerateInviteCode,
  shareText,
  type InviteStatus,
} from "../../platform_api/invite";
import { Latest } from "../../lib/latest";
import { useDialog } from "../../ui/dialog";
import { failureText } from "../../ui/failure_text";
import "./settings.css";

const COPIED_MS = 1600;
const SAVED_MS = 3000;

export interface InviteModalProps {
  token: string;
  serverUrl: string;
  onClose: () => void;
}

export default function InviteModal({ token, serverUrl, onClose }: InviteModalProps) {
  const t = useT();
  const id = useId();
  const box = useRef<HTMLDivElement>(null);
  // Read at open, again for another account or server, and after a new code.
  const [reloads, setReloads] = useState(0);
  const key = `${token}\n${serverUrl}\n${reloads}`;
  const [read, setRead] = useState<{ key: string; status: InviteStatus | null } | null>(null);
  const loading = read?.key !== key;
  const status = read?.status ?? null;
  const [actionError, setActionError] = useState<string | null>(null);
  const [copied, setCopied] = useState<"code" | "link" | null>(null);
  const [posterOpen, setPosterOpen] = useState(false);
  const [regenerating, setRegenerating] = useState(false);
  // The last poster save's outcome, shown over the poster where the user is.
  const [posterNotice, setPosterNotice] = useState<PosterNotice | null>(null);
  const [latest] = useState(() => new Latest());
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useDialog(box, onClose);

  useEffect(() => {
    const ticket = latest.next();
    void fetchInviteStatus({ serverUrl, token }).then((next) => {
      if (latest.isCurrent(ticket)) setRead({ key, status: next });
    });
    return () => latest.invalidate();
  }, [key, serverUrl, token, latest]);

  useEffect(
    () => () => {
      clearTimeout(copiedTimer.current);
      clearTimeout(savedTimer.current);
    },
    [],
  );

  async function copy(text: string, which: "code" | "link") {
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      setActionError(t("invite.copyFailed"));
      return;
    }
    setCopied(which);
    // Each copy starts its own 1.6 s, counted from the first copy of a burst.
    if (copiedTimer.current === undefined) {
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = undefined;
        setCopied(null);
      }, COPIED_MS);
    }
  }

  async function regenerate() {
    if (!window.confirm(t("invite.regenerateConfirm"))) return;
    setRegenerating(true);
    const result = await regenerateInviteCode({ serverUrl, token });
    setRegenerating(false);
    if (result.ok) {
      setActionError(null);
      setReloads((n) => n + 1);
    } else {
      setActionError(failureText(t, result, t("invite.fetchFailed")));
    }
  }

  const code = status?.inviteCode ?? "";
  const poster = code ? posterUrl(serverUrl, code) : null;

  async function savePoster() {
    if (!poster) return;
    // Each save shows its own outcome alone: a cancel nothing, a failure no
    // earlier success beside it, a success no earlier failure.
    clearTimeout(savedTimer.current);
    setPosterNotice(null);
    try {
      const path = await call("save_url_to_file", {
        url: poster,
        defaultFilename: posterFileName(code),
        filterName: "PNG Image",
        filterExtensions: ["png"],
      });
      if (path === "") return; // the user cancelled
      setPosterNotice({ text: t("invite.posterSaved").split("{path}").join(path), failed: false });
      savedTimer.current = setTimeout(() => setPosterNotice(null), SAVED_MS);
    } catch (e) {
      console.error("[invite] poster save failed:", e);
      setPosterNotice({ text: t("invite.copyFailed"), failed: true });
    }
  }

  const pending = status ? pendingFirstPurchases(status.rewards) : 0;
  const error = actionError ?? (!loading && code === "" ? t("invite.fetchFailed") : null);

  return (
    <div className="invite-modal-overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div
        className="invite-modal"
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${id}-title`}
        tabIndex={-1}
      >
        <div className="invite-modal-header">
          <h2 id={`${id}-title`}>{t("invite.title")}</h2>
          <button type="button" className="invite-modal-close" onClick={onClose} aria-label={t("a11y.close")}>
            ×
          </button>
        </div>
        <div className="invite-modal-body" aria-busy={loading}>
          {loading && <div className="invite-loading">{t("invite.loading")}</div>}
          {error && (
            <div className="invite-error" role="alert">
              {error}
            </div>
          )}
          {status && code !== "" && (
            <>
              <div className="invite-code-card">
                <div className="invite-code-label">{t("invite.codeLabel")}</div>
                <div className="invite-code-value">{code}</div>
                <div className="invite-code-actions">
                  <button type="button" onClick={() => void copy(code, "code")} aria-live="polite">
                    {copied === "code" ? t("invite.copied") : t("invite.copyCode")}
                  </button>
                  <button
                    type="button"
                    className="invite-code-secondary"
                    onClick={() => void regenerate()}
                    disabled={regenerating}
                  >
                    {regenerating ? t("invite.regenerating") : t("invite.regenerate")}
                  </button>
                </div>
              </div>
              <div className="invite-progress">
                <div className="invite-progress-row">
                  <span>{t("invite.monthlyUsed")}</span>
                  <strong>
                    {status.monthly.used} / {status.monthly.limit}
                  </strong>
                </div>
                <div className="invite-progress-row">
                  <span>{t("invite.earnedDays")}</span>
                  <strong>
                    {earnedDays(status.rewards)} {t("invite.days")}
                  </strong>
                </div>
                {pending > 0 && (
                  <div className="invite-progress-row">
                    <span>{t("invite.pendingFirstPurchase")}</span>
                    <strong>{pending}</strong>
                  </div>
                )}
              </div>
              <div className="invite-share">
                <button
                  type="button"
                  className="invite-share-btn primary"
                  onClick={() => void copy(shareText(t("invite.shareText"), code), "link")}
                >
                  {"📋 " + (copied === "link" ? t("invite.copied") : t("invite.copyShareText"))}
                </button>
                <button type="button" className="invite-share-btn" onClick={() => setPosterOpen(true)} disabled={!poster}>
                  {"🖼️ " + t("invite.showPoster")}
                </button>
              </div>
              <div className="invite-rules">
                <div>{"· " + t("invite.rule1")}</div>
                <div>{"· " + t("invite.rule2")}</div>
                <div>{"· " + t("invite.rule3")}</div>
              </div>
            </>
          )}
        </div>
      </div>
      {posterOpen && poster && (
        <PosterOverlay
          url={poster}
          notice={posterNotice}
          saveLabel={"⬇ " + t("invite.downloadPoster")}
          onSave={() => void savePoster()}
          onClose={() => setPosterOpen(false)}
        />
      )}
    </div>
  );
}

interface PosterNotice {
  text: string;
  failed: boolean;
}

function PosterOverlay(props: { url: string; notice: PosterNotice | null; saveLabel: string; onSave: () => void; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialog(box, props.onClose);
  return (
    <div
      className="invite-poster-overlay"
      onClick={(e) => e.target === e.currentTarget && props.onClose()}
      ref={box}
      role="dialog"
      aria-modal="true"
      aria-label="invite poster"
      tabIndex={-1}
    >
      <div className="invite-poster-content">
        <img className="invite-poster-img" src={props.url} alt="invite poster" />
        <button type="button" className="invite-poster-download" onClick={props.onSave} data-autofocus>
          {props.saveLabel}
        </button>
        {props.notice &&
          (props.notice.failed ? (
            <div className="invite-poster-error" role="alert">
              {props.notice.text}
            </div>
          ) : (
            <div className="invite-poster-saved" role="status">
              {props.notice.text}
            </div>
          ))}
        <button type="button" className="invite-poster-close" onClick={props.onClose} aria-label="close">
          ×
        </button>
      </div>
    </div>
  );
}
