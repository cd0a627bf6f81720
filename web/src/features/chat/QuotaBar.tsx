// How many messages are left today, and the dialog for a used-up quota.

import { useEffect, useRef, useState } from "react";
import { fetchUsage, type Usage } from "../../platform_api/usage";
import { useDialog } from "../../ui/dialog";
import "./chat.css";

export const USAGE_ATTEMPTS = 5;
export const USAGE_RETRY_MS = 2000;

export interface QuotaLine {
  remaining: number;
  low: boolean;
  hint: string | null;
}

/** What the bar shows for a usage answer, or null for nothing. */
export function quotaLine(usage: Usage): QuotaLine | null {
  const dayPass = usage.plan !== "free" && usage.planTier === "day";
  if (usage.plan !== "free" && !dayPass) return null;
  if (usage.quotaMsg < 0) return null;
  const remaining = Math.max(0, usage.quotaMsg - usage.dailyMsg);
  const low = remaining <= 3;
  return { remaining, low, hint: low ? (dayPass ? "升级月卡解锁更高额度" : "升级会员解锁日常不限") : null };
}

export function QuotaBar({
  serverUrl,
  refreshKey,
  authToken,
  isLoggedIn,
  setPlan,
  load = fetchUsage,
}: {
  serverUrl: string;
  refreshKey: number;
  authToken: string;
  isLoggedIn: boolean;
  setPlan: (plan: string, planExpires: unknown, isByok: boolean, planTier: string | null) => void;
  load?: typeof fetchUsage;
}) {
  const [usage, setUsage] = useState<Usage | null>(null);

  useEffect(() => {
    if (!isLoggedIn || !authToken) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = async (n: number) => {
      const answer = await load(authToken, serverUrl);
      if (!live) return;
      if (answer) {
        setUsage(answer);
        setPlan(answer.plan, answer.planExpires, answer.isByok, answer.planTier);
        return;
      }
      if (n + 1 < USAGE_ATTEMPTS) timer = setTimeout(() => void attempt(n + 1), USAGE_RETRY_MS);
    };
    void attempt(0);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [isLoggedIn, authToken, serverUrl, refreshKey, setPlan, load]);

  if (!isLoggedIn || !usage) return null;
  const line = quotaLine(usage);
  if (!line) return null;
  return (
    <div className={line.low ? "quota-bar quota-bar-low" : "quota-bar"} role="status">
      今日剩余 {line.remaining} 条消息
      {line.hint && <span className="quota-bar-hint">· {line.hint}</span>}
    </div>
  );
}

export function QuotaDialog({
  message,
  onUpgrade,
  onClose,
}: {
  message: string;
  onUpgrade?: () => void;
  onClose: () => void;
}) {
  // An overlay as the others: it holds the keyboard while open, so what is
  // typed meanwhile never goes into the chat beneath it.
  const box = useRef<HTMLDivElement>(null);
  useDialog(box, onClose);
  return (
    <div className="quota-modal-overlay" onClick={onClose}>
      <div
        ref={box}
        className="quota-modal"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="quota-modal-title"
        aria-describedby="quota-modal-message"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="quota-modal-icon" aria-hidden="true">
          ⏳
        </div>
        <h2 className="quota-modal-title" id="quota-modal-title">
          额度已用完
        </h2>
        <p className="quota-modal-message" id="quota-modal-message">
          {message}
        </p>
        <div className="quota-modal-actions">
          {onUpgrade && (
            <button type="button" className="quota-modal-btn quota-modal-btn-primary" onClick={onUpgrade}>
              升级会员
            </button>
          )}
          <button type="button" className="quota-modal-btn quota-modal-btn-text" onClick={onClose} data-autofocus>
            稍后再说
          </button>
        </div>
      </div>
    </div>
  );
}
