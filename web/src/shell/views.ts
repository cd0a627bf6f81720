// Which views are open in place of the chat. Several may be open at once; the
// main panel shows the first open one in this order, and the chat (or the
// today screen) when none is.

import { createStore } from "zustand/vanilla";

export const VIEW_ORDER = ["cs", "trading", "settings", "skills", "memory", "membership", "mySkills"] as const;

export type ViewName = (typeof VIEW_ORDER)[number];
export type SidebarView = "settings" | "skills" | "memory" | "membership";

export type OpenViews = Record<ViewName, boolean>;

const allClosed = (): OpenViews => ({
  cs: false,
  trading: false,
  settings: false,
  skills: false,
  memory: false,
  membership: false,
  mySkills: false,
});

export const openViews = createStore<OpenViews>()(allClosed);

/** The view the main panel shows, or null for the chat. */
export function shownView(views: OpenViews): ViewName | null {
  return VIEW_ORDER.find((name) => views[name]) ?? null;
}

// Settings, skills, memory and my skills replace each other; an open
// membership view stays under them and shows again when they close.
const REPLACED = { settings: false, skills: false, memory: false, mySkills: false } as const;

/**
 * A sidebar button: its view opens, the others it replaces close, and so do
 * the two frames (they come first in the main panel and would hide it).
 */
export function openFromSidebar(view: SidebarView): void {
  openViews.setState({ ...REPLACED, cs: false, trading: false, [view]: true });
}

export function openView(view: ViewName): void {
  openViews.setState({ [view]: true });
}

export function closeView(view: ViewName): void {
  openViews.setState({ [view]: false });
}

/** The skills view's trading card: the skills view gives way to the trading analysis. */
export function openTradingFromSkills(): void {
  openViews.setState({ skills: false, trading: true });
}

/** The expired trial's upgrade: membership, with the views that would cover it closed. */
export function openMembershipForUpgrade(): void {
  openViews.setState({ ...REPLACED, membership: true });
}

/** A new chat (Ctrl+N): back to the chat from the views that replace it. */
export function closeForNewChat(): void {
  openViews.setState({ ...REPLACED });
}

const ESCAPE_ORDER: ViewName[] = ["trading", "mySkills", "settings", "skills", "memory", "membership"];

/** Escape closes the first open of these; answers whether it closed one. */
export function closeOnEscape(): boolean {
  const views = openViews.getState();
  const first = ESCAPE_ORDER.find((name) => views[name]);
  if (!first) return false;
  closeView(first);
  return true;
}

/** A logout: nothing of the last user stays open, not even the settings where it happened. */
export function closeForLogout(): void {
  openViews.setState(allClosed());
}
