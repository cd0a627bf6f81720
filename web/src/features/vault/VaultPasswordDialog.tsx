// Setting or entering the vault's password. The fields live only while the
// dialog is open: closing it forgets what was typed.

import { useRef, useState, type KeyboardEvent } from "react";
import { useDialog } from "../../ui/dialog";
import { isComposing } from "../../ui/keys";
import "./vault.css";

export const MIN_VAULT_PASSWORD = 4;

/** The local error for a submit, or null when it may go to the server. */
export function vaultCheck(setup: boolean, password: string, confirmation: string): string | null {
  if (password === "") return "请输入密码";
  if (!setup) return null;
  if (Array.from(password).length < MIN_VAULT_PASSWORD) return "密码至少4位";
  if (confirmation !== password) return "两次密码不一致";
  return null;
}

export function VaultPasswordDialog({
  setup,
  error,
  onSubmit,
  onClose,
}: {
  setup: boolean;
  error: string | null;
  onSubmit: (password: string, confirmation?: string) => void;
  onClose: () => void;
}) {
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [local, setLocal] = useState<string | null>(null);
  // The server's text that the box's own check has just replaced: an old
  // answer must not hide why nothing was sent. The next answer shows again.
  const [covered, setCovered] = useState<string | null>(null);
  const card = useRef<HTMLDivElement>(null);
  // Whether the press began beside the card: a drag out of a field ends in a
  // click on the overlay too, and must not close the dialog.
  const pressedBeside = useRef(false);

  useDialog(card, onClose);

  const submit = () => {
    const problem = vaultCheck(setup, password, confirmation);
    setLocal(problem);
    setCovered(problem === null ? null : error);
    if (problem) return;
    if (setup) onSubmit(password, confirmation);
    else onSubmit(password);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter" && !isComposing(e)) {
      e.preventDefault();
      submit();
    }
  };

  const shown = (error !== covered ? error : null) ?? local;
  return (
    <div
      className="vault-overlay"
      onMouseDown={(e) => {
        pressedBeside.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget && pressedBeside.current) onClose();
      }}
    >
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby="vault-title"
        className="vault-dialog"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="vault-icon" aria-hidden="true">
          {setup ? "🔐" : "🔒"}
        </div>
        <h2 id="vault-title" className="vault-title">
          {setup ? "设置秘洞密码" : "输入秘洞密码"}
        </h2>
        {setup && <p className="vault-hint">首次使用，请设置一个密码保护你的私密空间</p>}
        <input
          type="password"
          autoComplete={setup ? "new-password" : "current-password"}
          className="vault-field"
          placeholder={setup ? "设置密码（至少4位）" : "输入密码"}
          aria-label={setup ? "设置密码（至少4位）" : "输入密码"}
          aria-invalid={shown !== null}
          value={password}
          onChange={(e) => {
            setPassword(e.target.value);
            setLocal(null);
          }}
          onKeyDown={onKeyDown}
        />
        {setup && (
          <input
            type="password"
            autoComplete="new-password"
            className="vault-field"
            placeholder="确认密码"
            aria-label="确认密码"
            value={confirmation}
            onChange={(e) => {
              setConfirmation(e.target.value);
              setLocal(null);
            }}
            onKeyDown={onKeyDown}
          />
        )}
        <div role="alert" className="vault-error">
          {shown}
        </div>
        <div className="vault-actions">
          <button type="button" className="vault-cancel" onClick={onClose}>
            取消
          </button>
          <button type="button" className="vault-submit" onClick={submit}>
            {setup ? "设置并进入" : "解锁"}
          </button>
        </div>
      </div>
    </div>
  );
}
