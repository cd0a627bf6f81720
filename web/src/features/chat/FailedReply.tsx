// A reply that failed: its failure is a line of the app, not words of the
// assistant (no mascot, no "AI" label), and what had arrived of it stays in
// its bubble with a note that it was cut off. Either offers Retry when it
// belongs to the last reply.

import type { MouseEvent } from "react";
import { useT } from "../../i18n";
import type { ChatMessage } from "../../stores/chat_session";
import { failureLineText } from "../../ui/failure_text";
import { RetryIcon } from "../../ui/icons";
import "./chat.css";

function RetryButton({ onRetry }: { onRetry: () => void }) {
  const t = useT();
  return (
    <button type="button" className="failed-reply-retry" onClick={onRetry}>
      <RetryIcon size={12} />
      {t("chat.retry")}
    </button>
  );
}

/** The failure of a reply, between the messages. */
export function FailureLine({
  message,
  onRetry,
  onMenu,
}: {
  message: ChatMessage;
  onRetry?: () => void;
  onMenu: (event: MouseEvent, content: string) => void;
}) {
  const t = useT();
  const text = failureLineText(t, message.content);
  return (
    <div className="message message-system" role="alert" onContextMenu={(e) => onMenu(e, text)}>
      <span className="message-system-text" title={message.content}>
        {text}
      </span>
      {onRetry && <RetryButton onRetry={onRetry} />}
    </div>
  );
}

/** Under the text of a reply that did not finish. */
export function CutOffNote({ onRetry }: { onRetry?: () => void }) {
  const t = useT();
  return (
    <div className="message-cut-off">
      <span>{t("chat.replyCutOff")}</span>
      {onRetry && <RetryButton onRetry={onRetry} />}
    </div>
  );
}
