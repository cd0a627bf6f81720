// The line at the bottom: the connection, the session, the mode, the phone
// bridge and the last error (or, without one, what the chat waits for).
// While the server route tries to get its connection back, it says so, and
// when it tries next, in the user's language; the raw error is its tooltip.

import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { agentFailureText } from "../../ui/failure_text";
import "./chat.css";

export interface BridgeStatus {
  serverConnected: boolean;
  gatewayConnected: boolean;
  bridgeId?: string | null;
  error?: string | null;
}

/** Whole seconds until `at`, at least 0. */
export function secondsUntil(at: number, now: number): number {
  return Math.max(0, Math.ceil((at - now) / 1000));
}

/** "Reconnecting… next try in 8 s", counting down each second; the attempt itself shows without a time. */
function ReconnectNotice({ at, detail }: { at: number | null; detail: string | null }) {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at === null) return;
    // Taken again at once for a new time, then each second.
    const first = setTimeout(() => setNow(Date.now()), 0);
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearTimeout(first);
      clearInterval(timer);
    };
  }, [at]);
  const seconds = at === null ? 0 : secondsUntil(at, now);
  const text = seconds > 0 ? t("status.reconnectingIn", { seconds }) : t("status.reconnecting");
  return (
    <span className="status-error status-reconnecting" title={detail ?? text}>
      {text}
    </span>
  );
}

export function StatusBar({
  connected,
  connecting,
  sessionId,
  mode,
  error,
  bridge,
  phoneWaiting = 0,
  notice,
  reconnecting = null,
}: {
  connected: boolean;
  connecting: boolean;
  sessionId: string | null;
  mode: string;
  error: string | null;
  bridge?: BridgeStatus | null;
  /** Phone requests that wait for a free place on a phone bridge. */
  phoneWaiting?: number;
  notice?: string | null;
  /** The server route lost its connection (or never got one) and tries again; `at` is the next try, null during one. */
  reconnecting?: { at: number | null } | null;
}) {
  const t = useT();
  const state = connected ? "connected" : connecting ? "connecting" : "disconnected";
  const both = bridge ? bridge.serverConnected && bridge.gatewayConnected : false;
  const shownError = error === null ? null : agentFailureText(t, error);
  const trouble = reconnecting !== null && !connected;
  return (
    <div className={error || trouble ? "status-bar status-bar-error" : "status-bar"} role="status">
      <div className="status-left">
        <span className={`status-indicator ${state}`}>
          {t(`status.${state}`)}
          {state === "connecting" && <span className="connecting-dots" aria-hidden="true" />}
        </span>
        {sessionId !== null && (
          <span className="session-info">
            {t("status.session")}: {sessionId.slice(0, 8)}...
          </span>
        )}
        <span className="mode-info">
          {t("status.mode")}: {mode}
        </span>
        {bridge && (
          <span className={`status-bridge ${both ? "bridge-active" : "bridge-partial"}`}>
            Bridge:{" "}
            {both
              ? t("bridge.running")
              : bridge.serverConnected
                ? t("bridge.gatewayDisconnected")
                : t("bridge.serverDisconnected")}
          </span>
        )}
        {phoneWaiting > 0 && (
          <span className="status-bridge bridge-partial status-bridge-waiting">{t("bridge.waiting", { count: phoneWaiting })}</span>
        )}
      </div>
      <div className="status-right">
        {trouble ? (
          <ReconnectNotice at={reconnecting.at} detail={shownError} />
        ) : shownError ? (
          <span className="status-error" title={shownError}>
            {shownError}
          </span>
        ) : (
          notice && (
            <span className="status-notice" title={notice}>
              {notice}
            </span>
          )
        )}
      </div>
    </div>
  );
}
