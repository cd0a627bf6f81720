// The line at the bottom: the connection, the session, the mode, the phone
// bridge and the last error (or, without one, what the chat waits for).

import { useT } from "../../i18n";
import { agentFailureText } from "../../ui/failure_text";

export interface BridgeStatus {
  serverConnected: boolean;
  gatewayConnected: boolean;
  bridgeId?: string | null;
  error?: string | null;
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
}) {
  const t = useT();
  const state = connected ? "connected" : connecting ? "connecting" : "disconnected";
  const both = bridge ? bridge.serverConnected && bridge.gatewayConnected : false;
  const shownError = error === null ? null : agentFailureText(t, error);
  return (
    <div className={error ? "status-bar status-bar-error" : "status-bar"} role="status">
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
        {shownError ? (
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
