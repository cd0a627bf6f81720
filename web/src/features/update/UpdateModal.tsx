// The update in progress: download with its progress, installation, restart.

import { useCallback, useEffect, useId, useRef, useState } from "react";
import { translator } from "../../i18n";
import {
  downloadAndInstall,
  errorMessage,
  formatSize,
  nativeUpdaterShell,
  relaunch,
  type UpdateMetadata,
  type UpdaterShell,
} from "../../protocols/updater";
import { useDialog } from "../../ui/dialog";
import "./update.css";

export type UpdateState = "idle" | "downloading" | "installing" | "done" | "error";

/** The pause between a finished installation and the restart. */
export const RESTART_DELAY_MS = 600;

export interface UpdateModalProps {
  update: UpdateMetadata;
  forced: boolean;
  locale: "zh" | "en";
  onClose(): void;
  shell?: UpdaterShell;
}

export function UpdateModal({ update, forced, locale, onClose, shell = nativeUpdaterShell }: UpdateModalProps) {
  const t = translator(locale);
  const titleId = useId();
  const [state, setState] = useState<UpdateState>("idle");
  const [progress, setProgress] = useState({ fraction: 0, downloaded: 0, total: 0 });
  const [error, setError] = useState("");
  const started = useRef(false);
  // Installed, but the restart failed: a retry only restarts.
  const installed = useRef(false);
  const alive = useRef(true);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const restart = useCallback(async () => {
    try {
      await relaunch(shell);
    } catch (e) {
      // The new version is in place; the user has to know it did not start.
      console.error("[UpdateModal] restart error:", e);
      if (!alive.current) return;
      setError(`${t("changelog.restartFailed")} (${errorMessage(e)})`);
      setState("error");
    }
  }, [shell, t]);

  const run = useCallback(async () => {
    if (installed.current) {
      setState("done");
      await restart();
      return;
    }
    setState("downloading");
    setProgress({ fraction: 0, downloaded: 0, total: 0 });
    setError("");
    try {
      await downloadAndInstall(
        update,
        (phase, fraction, downloaded, total) => {
          if (!alive.current) return;
          setProgress({ fraction, downloaded, total });
          if (phase === "finished") setState("installing");
        },
        shell,
      );
    } catch (e) {
      console.error("[UpdateModal] error:", e);
      if (!alive.current) return;
      setError(/signature/i.test(errorMessage(e)) ? t("appUpdate.errorSignature") : t("appUpdate.errorNetwork"));
      setState("error");
      return;
    }
    installed.current = true;
    if (!alive.current) return;
    setState("done");
    await new Promise((resolve) => setTimeout(resolve, RESTART_DELAY_MS));
    await restart();
  }, [update, shell, t, restart]);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void run();
  }, [run]);

  const busy = state === "downloading" || state === "installing";
  const closable = !forced && !busy;
  const pct = Math.round(progress.fraction * 100);
  // Escape closes it when a click beside it would; otherwise it is still
  // the innermost overlay, and nothing beneath closes either.
  useDialog(dialog, () => {
    if (closable) onClose();
  });

  return (
    <div
      className="changelog-overlay"
      onClick={(e) => {
        if (e.target === e.currentTarget && closable) onClose();
      }}
    >
      <div
        className="changelog-dialog update-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-label={state === "idle" ? t("changelog.updateLabel") : undefined}
        tabIndex={-1}
        ref={dialog}
      >
        {state === "downloading" && (
          <>
            <h2 className="update-heading" id={titleId}>
              {t("appUpdate.downloadingPercent", { pct })}
            </h2>
            <div className="update-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct}>
              <div className="update-bar" style={{ width: `${progress.fraction * 100}%` }} />
            </div>
            <div className="update-line">
              {formatSize(progress.downloaded)} / {formatSize(progress.total)}
            </div>
          </>
        )}
        {state === "installing" && (
          <>
            <h2 className="update-heading" id={titleId}>
              {t("appUpdate.installing")}
            </h2>
            <div className="update-line">{t("appUpdate.installed")}</div>
          </>
        )}
        {state === "done" && (
          <h2 className="update-heading" id={titleId}>
            {t("appUpdate.installed")}
          </h2>
        )}
        {state === "error" && (
          <>
            <h2 className="update-heading" id={titleId}>
              {t("appUpdate.error")}
            </h2>
            <div className="update-line update-error" role="alert">
              {error}
            </div>
            <div className="update-actions">
              {!forced && (
                <button type="button" className="changelog-btn changelog-btn-secondary" onClick={onClose}>
                  {t("appUpdate.errorClose")}
                </button>
              )}
              <button type="button" className="changelog-btn changelog-btn-primary" onClick={() => void run()}>
                {t("appUpdate.errorRetry")}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
