// Where the user writes: a growing text area, the quoted text, attachments
// picked and uploaded through the native side, and send or stop. Enter while
// a reply streams sends nothing and keeps the text; a short hint says why.

import { useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { useT, type TranslationKey } from "../../i18n";
import { firstChars } from "../../lib/text";
import { attachmentAddressOf } from "../../lib/urls";
import { call } from "../../native/commands";
import type { ChatRoute } from "../../stores/chat_session";
import type { AttachmentRecord } from "../../stores/server_route";
import { isComposing } from "../../ui/keys";
import { CloseIcon, FileIcon, PaperclipIcon } from "../../ui/icons";
import { onFocusChat } from "./chat_focus";
import "./chat.css";

export const MAX_INPUT_HEIGHT = 200;

/** The message for a text and an optional quote: each quoted line prefixed with "> ", an empty line, the text. */
export function composeMessage(text: string, quote: string | null): string {
  const trimmed = text.trim();
  if (!quote) return trimmed;
  const quoted = quote
    .split("\n")
    .map((line) => `> ${line}`)
    .join("\n");
  return `${quoted}\n\n${trimmed}`;
}

/** A pending attachment from one upload answer; null for an answer it cannot use. */
export function toAttachment(answer: unknown): AttachmentRecord | null {
  if (typeof answer !== "object" || answer === null) return null;
  const a = answer as Record<string, unknown>;
  if (typeof a.url !== "string" || !a.url) return null;
  const mimeType = typeof a.mimeType === "string" ? a.mimeType : "application/octet-stream";
  return {
    id: typeof a.id === "string" ? a.id : String(a.id ?? a.url),
    type: mimeType.startsWith("image/") ? "image" : "file",
    url: a.url,
    name: typeof a.name === "string" ? a.name : "file",
    size: typeof a.size === "number" ? a.size : 0,
    mimeType,
  };
}

const OFFLINE: Record<ChatRoute, TranslationKey> = {
  server: "chat.offlineServer",
  gateway: "chat.offlineGateway",
  localAgent: "chat.offlineLocalAgent",
};

/**
 * Why nothing can be sent: the route in force is not connected; null when it
 * is. The server route says when it is busy getting a lost connection back.
 */
export function offlineReason(route: ChatRoute, connected: boolean, reconnecting = false): TranslationKey | null {
  if (connected) return null;
  if (route === "server" && reconnecting) return "chat.offlineReconnecting";
  return OFFLINE[route];
}

export interface ChatInputProps {
  /** Whether the message was taken: one refused (a reply still coming) stays in the input. */
  onSend: (text: string) => boolean;
  onStop: () => void;
  disabled: boolean;
  /** Why the input is disabled, shown as its placeholder. */
  disabledReason?: TranslationKey | null;
  streaming: boolean;
  quotedText: string | null;
  onClearQuote: () => void;
  pendingAttachments: AttachmentRecord[];
  onAttachmentsChange: (list: AttachmentRecord[]) => void;
  /** Files whose upload has finished, for the login that asked for them. */
  onAttachmentsAdded: (added: AttachmentRecord[]) => void;
  /** The platform's HTTP base address; without one nothing is uploaded. */
  platformBase: string | null;
  authToken: string;
}

export function ChatInput({
  onSend,
  onStop,
  disabled,
  disabledReason = null,
  streaming,
  quotedText,
  onClearQuote,
  pendingAttachments,
  onAttachmentsChange,
  onAttachmentsAdded,
  platformBase,
  authToken,
}: ChatInputProps) {
  const t = useT();
  const hintId = useId();
  const [text, setText] = useState("");
  const [uploading, setUploading] = useState(false);
  // Enter was pressed while a reply streamed: why nothing was sent, until the reply ends.
  const [waitHint, setWaitHint] = useState(false);
  if (waitHint && !streaming) setWaitHint(false);
  const area = useRef<HTMLTextAreaElement>(null);

  // Whether the cursor comes here once the input can be used: on a fresh
  // screen, and after a disconnect took it from here; never from elsewhere.
  const claim = useRef(true);
  // Before the engine's own blur of a disabled element, which may come later.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const active = document.activeElement;
    const free = !active || active === document.body;
    if (disabled) {
      // A disabled input keeps no caret (some engines leave it focused).
      claim.current = active === el || (claim.current && free);
      if (active === el) el.blur();
    } else {
      if (claim.current && free) el.focus();
      claim.current = false;
    }
  }, [disabled]);

  // Something that lay over the chat closed: the keyboard comes back here.
  const isDisabled = useRef(disabled);
  useLayoutEffect(() => {
    isDisabled.current = disabled;
  }, [disabled]);
  // A layout effect: a view that closes mounts this input and asks for the focus in the same commit.
  useLayoutEffect(
    () =>
      onFocusChat(() => {
        const el = area.current;
        if (!el) return;
        if (!isDisabled.current) {
          el.focus();
          return;
        }
        // Here once the input can be used; what held the focus under the closed view lets go.
        claim.current = true;
        const active = document.activeElement;
        if (active instanceof HTMLElement && active !== el) active.blur();
      }),
    [],
  );

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_INPUT_HEIGHT)}px`;
  }, [text]);

  const send = () => {
    if (disabled || text.trim() === "") return;
    const message = composeMessage(text, quotedText);
    if (!onSend(message)) {
      setWaitHint(true);
      return;
    }
    if (quotedText) onClearQuote();
    setText("");
    onAttachmentsChange([]);
  };

  // The button goes with the reply: the keyboard stays with the text, so
  // what is typed next lands here and Enter sends it.
  const stop = () => {
    onStop();
    area.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey) return;
    // Enter that picks an input method's candidate is not a send.
    if (isComposing(e)) return;
    e.preventDefault();
    if (streaming) setWaitHint(true);
    else send();
  };

  const attach = async () => {
    // No known platform address: the files and the token go nowhere.
    if (uploading || disabled || !platformBase) return;
    setUploading(true);
    try {
      const args: { serverUrl: string; authToken?: string } = { serverUrl: platformBase };
      if (authToken) args.authToken = authToken;
      const answers = await call("pick_and_upload_files", args);
      const added = Array.isArray(answers) ? answers.map(toAttachment).filter((a) => a !== null) : [];
      onAttachmentsAdded(added);
    } catch (error) {
      console.error("Upload error:", error);
    } finally {
      setUploading(false);
    }
  };

  const quotePreview = quotedText
    ? firstChars(quotedText, 100) === quotedText
      ? quotedText
      : `${firstChars(quotedText, 100)}...`
    : null;

  return (
    <div className="chat-input-container">
      {quotePreview !== null && (
        <div className="quote-preview">
          <span className="quote-preview-text">{quotePreview}</span>
          <button type="button" className="quote-preview-close" aria-label="Close" onClick={onClearQuote}>
            <CloseIcon size={14} />
          </button>
        </div>
      )}
      {pendingAttachments.length > 0 && (
        <div className="attachment-preview">
          {pendingAttachments.map((a) => (
            <div className="attachment-thumb" key={a.id}>
              {a.type === "image" ? (
                <img className="attachment-thumb-img" src={attachmentAddressOf(a.url, platformBase) ?? undefined} alt={a.name} />
              ) : (
                <div className="attachment-thumb-file" title={a.name}>
                  <FileIcon size={20} />
                  <span className="attachment-thumb-name">{a.name}</span>
                </div>
              )}
              <button
                type="button"
                className="attachment-remove"
                aria-label={`Remove ${a.name}`}
                onClick={() => onAttachmentsChange(pendingAttachments.filter((x) => x !== a))}
              >
                <CloseIcon size={10} />
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="chat-input-wrapper">
        <button
          type="button"
          className="btn-attach"
          title={t("chat.addAttachment")}
          aria-label={t("chat.addAttachment")}
          disabled={disabled || uploading || !platformBase}
          onClick={() => void attach()}
        >
          {uploading ? <span className="spinner-small" /> : <PaperclipIcon size={18} />}
        </button>
        <textarea
          ref={area}
          className="chat-input"
          rows={1}
          value={text}
          placeholder={disabled ? (disabledReason ? t(disabledReason) : undefined) : t("chat.inputPlaceholder")}
          aria-label={t("chat.inputPlaceholder")}
          aria-describedby={waitHint ? hintId : undefined}
          disabled={disabled}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
        />
        {streaming ? (
          <button
            type="button"
            className={waitHint ? "btn-stop btn-stop-attention" : "btn-stop"}
            title={t("chat.stop")}
            aria-describedby={waitHint ? hintId : undefined}
            onClick={stop}
          >
            {t("chat.stop")}
          </button>
        ) : (
          <button
            type="button"
            className="btn-send"
            title={t("chat.send")}
            disabled={disabled || text.trim() === ""}
            onClick={send}
          >
            {t("chat.send")}
          </button>
        )}
      </div>
      {waitHint && (
        <div className="chat-input-hint" id={hintId} role="status">
          {t("chat.waitForReply")}
        </div>
      )}
    </div>
  );
}
