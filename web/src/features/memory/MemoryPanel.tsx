// The memory view: what the platform remembers about the user, one text the
// assistant reads, with its last change and length, and an editor to rewrite
// it. A memory that could not be read is never offered for editing: saving
// over it would destroy what the platform holds. Text typed in the editor
// outlives a view closed under it (Escape, say): the next opening of the view
// for the same account comes back to the editor with it, until it is saved
// or cancelled.

import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { useT } from "../../i18n";
import { Latest } from "../../lib/latest";
import { companionDay, toMillis } from "../../lib/time";
import type { FailureKind } from "../../platform_api/client";
import { fetchMemory, saveMemory, type Memory } from "../../platform_api/memory";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { failureText } from "../../ui/failure_text";
import { PanelHeader } from "../../ui/PanelHeader";
import "./memory.css";

const SAVED_MS = 2000;

/** The editor's unsaved text, with the account it belongs to. */
let draft: { key: string; text: string } | null = null;

/** The unsaved text of this account, if the editor was left with some. */
function draftOf(key: string): string | null {
  if (draft !== null && draft.key !== key) draft = null;
  return draft?.text ?? null;
}

function formatTime(iso: string): string | null {
  const ms = toMillis(iso);
  return ms === null ? null : new Date(ms).toLocaleString();
}

type Loaded = { key: string } & ({ ok: true; memory: Memory | null } | { ok: false; failure: { kind: FailureKind; error: string } });

export default function MemoryPanel({ onClose }: { onClose: () => void }) {
  const t = useT();
  const id = useId();
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const token = useAuth((s) => s.authToken);
  const createdAt = useAuth((s) => s.createdAt);
  const serverUrl = useSettings((s) => s.serverUrl);
  const mode = useSettings((s) => s.mode);

  const active = isLoggedIn && mode === "builtin" && token !== "";
  const key = `${token}\n${serverUrl}`;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [kept] = useState(() => draftOf(key));
  const [editing, setEditing] = useState(kept !== null);
  const [text, setText] = useState(kept ?? "");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [savedMessage, setSavedMessage] = useState(false);
  const [requests] = useState(() => new Latest());
  // The subtitle counts days up to the opening of the view.
  const [openedAt] = useState(() => Date.now());
  const savedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const loading = active && loaded?.key !== key;

  useEffect(() => {
    if (!active) return;
    const ticket = requests.next();
    void fetchMemory({ serverUrl, token }).then((result) => {
      // A read that a save (or another account) overtook changes nothing.
      if (!requests.isCurrent(ticket)) return;
      setLoaded(result.ok ? { key, ok: true, memory: result.memory } : { key, ok: false, failure: result });
    });
    return () => requests.invalidate();
  }, [active, key, serverUrl, token, requests]);

  useEffect(() => () => clearTimeout(savedTimer.current), []);

  async function save() {
    if (!token || saving) return;
    setSaving(true);
    setSaveError(null);
    const ticket = requests.next();
    const result = await saveMemory({ serverUrl, token }, text);
    if (!requests.isCurrent(ticket)) return;
    setSaving(false);
    if (!result.ok) {
      setSaveError(t("memory.saveFailed"));
      return;
    }
    setLoaded({ key, ok: true, memory: { content: text, updatedAt: result.updatedAt } });
    draft = null;
    setEditing(false);
    setSavedMessage(true);
    clearTimeout(savedTimer.current);
    savedTimer.current = setTimeout(() => setSavedMessage(false), SAVED_MS);
  }

  const header = (left: ReactNode, right: ReactNode = <span />) => (
    <PanelHeader className="memory-header" titleClassName="memory-title" title={t("memory.title")} lead={left} trail={right} />
  );
  const back = (
    <button type="button" className="memory-back-btn" onClick={onClose}>
      ← Back
    </button>
  );

  const notice = (icon: string, text: string) => (
    <div className="memory-panel">
      {header(back)}
      <div className="memory-content">
        <div className="memory-empty">
          <span className="memory-empty-icon" aria-hidden="true">
            {icon}
          </span>
          {text}
        </div>
      </div>
    </div>
  );
  if (!isLoggedIn) return notice("🔒", t("memory.loginRequired"));
  if (mode !== "builtin") return notice("☁", t("memory.externalAgent"));
  if (loading) {
    return (
      <div className="memory-panel">
        {header(back)}
        <div className="memory-content">
          <div className="memory-loading" aria-busy="true">
            <span className="spinner" aria-hidden="true" />
            {t("memory.title") + "..."}
          </div>
        </div>
      </div>
    );
  }
  // An editor only over a memory that was read: a draft never replaces one that could not be.
  if (editing && loaded?.ok) {
    return (
      <div className="memory-panel">
        {header(
          <button
            type="button"
            className="memory-back-btn"
            onClick={() => {
              draft = null;
              setEditing(false);
            }}
            disabled={saving}
          >
            {t("memory.cancel")}
          </button>,
          <button type="button" className="memory-save-btn" onClick={() => void save()} disabled={saving}>
            {saving ? t("memory.saving") : t("memory.save")}
          </button>,
        )}
        <div className="memory-content">
          <label htmlFor={`${id}-text`} className="memory-meta memory-label">
            {t("memory.title")}
          </label>
          <textarea
            id={`${id}-text`}
            className="memory-textarea"
            autoFocus
            placeholder={t("memory.empty")}
            // What goes out is the text at the click: typing on would be dropped when the save ends.
            readOnly={saving}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              draft = { key, text: e.target.value };
            }}
          />
          <div className="memory-char-count">{t("memory.charCount", { count: Array.from(text).length })}</div>
          {kept !== null && <div className="memory-meta">{t("memory.draftKept")}</div>}
          {saveError && (
            <div className="memory-error" role="alert">
              {saveError}
            </div>
          )}
        </div>
      </div>
    );
  }

  const failure = loaded !== null && !loaded.ok ? loaded.failure : null;
  const failed = failure !== null;
  const shown = loaded?.ok ? loaded.memory : null;
  const content = shown?.content ?? "";
  const updated = shown?.updatedAt ? formatTime(shown.updatedAt) : null;
  return (
    <div className="memory-panel">
      {header(
        back,
        <button
          type="button"
          className="memory-edit-btn"
          disabled={failed}
          onClick={() => {
            setText(content);
            setEditing(true);
            setSavedMessage(false);
            setSaveError(null);
          }}
        >
          {t("memory.edit")}
        </button>,
      )}
      <div className="memory-content">
        {createdAt !== null && (
          <div className="memory-meta memory-since">
            {t("memory.subtitle", { days: companionDay(createdAt, openedAt) })}
          </div>
        )}
        {savedMessage && (
          <div className="memory-success" role="status">
            {t("memory.saveSuccess")}
          </div>
        )}
        {failed && (
          <div className="memory-error" role="alert">
            {t("errors.loadFailed", { detail: failureText(t, failure, t("errors.notConfirmed")) })}
          </div>
        )}
        {!failed &&
          (content !== "" ? (
            <>
              <div className="memory-text">{content}</div>
              <div className="memory-meta">
                {updated && t("memory.updatedAt", { time: updated }) + " · "}
                {t("memory.charCount", { count: Array.from(content).length })}
              </div>
            </>
          ) : (
            <div className="memory-empty">
              <div className="assistant-avatar avatar-breathe memory-mascot">
                <img src="/avatar/idle.jpg" alt="泽朵" width={64} height={64} />
              </div>
              {t("memory.empty")}
            </div>
          ))}
      </div>
    </div>
  );
}
