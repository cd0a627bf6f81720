// Shown on the emptied chat (or the today screen) after Ctrl+N or Clear Chat:
// the messages are gone from storage, and Undo brings them back until the
// next message is sent or the user moves on.

import { useT } from "../../i18n";
import { focusChatIfFree } from "./chat_focus";
import "./chat.css";

export function ClearedNotice({ onUndo }: { onUndo: () => void }) {
  const t = useT();
  return (
    <div className="cleared-notice" role="status">
      <span className="cleared-notice-text">{t("chat.clearedNotice")}</span>
      <button
        type="button"
        className="cleared-notice-undo"
        onClick={() => {
          onUndo();
          // The button goes with the notice: the keyboard goes back to the chat.
          focusChatIfFree();
        }}
      >
        {t("chat.undoClear")}
      </button>
    </div>
  );
}
