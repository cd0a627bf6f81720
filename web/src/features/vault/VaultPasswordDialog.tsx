// Setting or entering the vault's password. The fields live only while the
// dialog is open: closing it forgets what was typed.

import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { isComposing } from "../../ui/keys";

/** Above everything else: the quota and changelog dialogs stand at 9999. */
export const VAULT_Z_INDEX = 10_000;

export const MIN_VAULT_PASSWORD = 4;

/** The local error for a submit, or null when it may go to the server. */
export function vaultCheck(setup: boolean, password: string, confirmation: string): string | null {
  if (password === "") return "请输入密码";
  if (!setup) return null;
  if (Array.from(password).length < MIN_VAULT_PASSWORD) return "密码至少4位";
  if (confirmation !== password) return "两次密码不一致";
  return null;
}

const FIELD = {
  width: "100%",
  boxSizing: "border-box",
  background: "#F5F1EC",
  border: "1px solid #EDE8E2",
  borderRadius: 8,
  padding: "12px 16px",
  fontSize: 15,
  marginBottom: 12,
} as const;

const BUTTON = { flex: 1, borderRadius: 8, padding: "10px 0", fontSize: 14, cursor: "pointer" } as const;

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
  const first = useRef<HTMLInputElement>(null);

  useEffect(() => first.current?.focus(), []);

  const submit = () => {
    const problem = vaultCheck(setup, password, confirmation);
    setLocal(problem);
    if (problem) return;
    if (setup) onSubmit(password, confirmation);
    else onSubmit(password);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      onClose();
    } else if (e.key === "Enter" && !isComposing(e)) {
      e.preventDefault();
      submit();
    }
  };

  const shown = error ?? local;
  return (
    <div
      style={{ position: "fixed", inset: 0, background: "rgba(0,0,0,0.7)", zIndex: VAULT_Z_INDEX, display: "flex", alignItems: "center", justifyContent: "center" }}
      onClick={onClose}
    >
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="vault-title"
        style={{
          width: 340,
          maxWidth: "90vw",
          boxSizing: "border-box",
          background: "#fff",
          borderRadius: 16,
          padding: 32,
          border: "1px solid #EDE8E2",
          boxShadow: "0 12px 40px rgba(0,0,0,0.18)",
          textAlign: "center",
        }}
        onClick={(e) => e.stopPropagation()}
      >
        <div style={{ fontSize: 32 }} aria-hidden="true">
          {setup ? "🔐" : "🔒"}
        </div>
        <h2 id="vault-title" style={{ fontSize: 18, fontWeight: 600, color: "#1E1810", margin: "8px 0 12px" }}>
          {setup ? "设置秘洞密码" : "输入秘洞密码"}
        </h2>
        {setup && <p style={{ fontSize: 13, color: "#8A7A6A", margin: "0 0 16px" }}>首次使用，请设置一个密码保护你的私密空间</p>}
        <input
          ref={first}
          type="password"
          autoComplete={setup ? "new-password" : "current-password"}
          style={FIELD}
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
            style={FIELD}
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
        <div role="alert" style={{ color: "#f87171", fontSize: 13, textAlign: "center", minHeight: 18, marginBottom: 8 }}>
          {shown}
        </div>
        <div style={{ display: "flex", gap: 12 }}>
          <button type="button" style={{ ...BUTTON, background: "#fff", border: "1px solid #EDE8E2", color: "#8A7A6A" }} onClick={onClose}>
            取消
          </button>
          <button
            type="button"
            style={{ ...BUTTON, background: "#6c63ff", border: "none", color: "#fff", fontWeight: 700 }}
            onClick={submit}
          >
            {setup ? "设置并进入" : "解锁"}
          </button>
        </div>
      </div>
    </div>
  );
}
