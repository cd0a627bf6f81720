// The trial notice above the chat input: a granted trial, or an expired
// membership with the way to renew it. Login and registration announce it
// with the window event "trial-banner".

import { createStore } from "zustand/vanilla";

export type TrialBannerKind = "granted" | "expired";

export function trialBannerKind(detail: unknown): TrialBannerKind | null {
  return detail === "granted" || detail === "expired" ? detail : null;
}

export interface TrialBannerState {
  /** The last banner announced on the window (none until one is, and after it is hidden). */
  kind: TrialBannerKind | null;
}

export interface TrialBannerActions {
  /** An announcement's detail: the banner it names shows; anything else changes nothing. */
  announce(detail: unknown): void;
  hide(): void;
}

export const trialBanner = createStore<TrialBannerState & TrialBannerActions>()((set) => ({
  kind: null,
  announce(detail) {
    const kind = trialBannerKind(detail);
    if (kind) set({ kind });
  },
  hide: () => set({ kind: null }),
}));

/**
 * Listens for the announcement from the page's start: a login announces it
 * before the screen that shows it is up.
 */
export function listenForTrialBanner(): () => void {
  const onBanner = (event: Event) => trialBanner.getState().announce((event as CustomEvent).detail);
  window.addEventListener("trial-banner", onBanner);
  return () => window.removeEventListener("trial-banner", onBanner);
}

export function TrialBanner({ kind, onHide, onUpgrade }: { kind: TrialBannerKind; onHide: () => void; onUpgrade: () => void }) {
  const granted = kind === "granted";
  return (
    <div className={`trial-banner trial-banner-${kind}`} role="status">
      <span>{granted ? "🎁 恭喜！您获得 7 天免费会员体验" : "⏰ 您的会员已到期，升级会员继续享用全部功能"}</span>
      <button
        type="button"
        className="trial-banner-action"
        onClick={() => {
          onHide();
          if (!granted) onUpgrade();
        }}
      >
        {granted ? "知道了" : "去升级"}
      </button>
    </div>
  );
}
