// The views opened in place of the chat, listed once: the shell derives from
// this table the main panel's order, what each view replaces, Escape's order
// and the sidebar's buttons, and shows a view by looking up its row. Several
// may be open at once; the main panel shows the first open one in the
// table's order, and the chat (or the today screen) when none is.

import { createElement, lazy, type ComponentType } from "react";
import { createStore } from "zustand/vanilla";
import type { MySkillsViewProps } from "../features/my_skills/MySkillsView";
import type { SkillConfigConnection } from "../features/skills/config_form";
import type { Translate } from "../i18n";
import type { AccountAnswer } from "../platform_api/auth";
import type { EnterOptions } from "../ui/account_form/places";
import { useAuth } from "../stores/auth";
import { useChangelog } from "../stores/changelog";
import { useSettings } from "../stores/settings";
import type * as icons from "../ui/icons";
import { serverPick, usePlatformToken } from "./server_pick";

/**
 * What of the running shell the views are handed. The component that shows
 * them passes it in: it sits above the chat's machinery and the account,
 * which themselves close views through this module.
 */
export interface ShellParts {
  /** A login from a view (the settings panel's), with that place's options. */
  enter(answer: AccountAnswer, options: EnterOptions): Promise<void>;
  logOut(): void;
  /** The skills' settings, over the chat's server connection. */
  skillConfig: SkillConfigConnection;
  /** The server route, and the gateway route's skills while it is the route and connected. */
  useChatRoutes(): Pick<MySkillsViewProps, "server" | "gateway">;
}

export interface SidebarButton {
  /** Place among the sidebar's buttons, from the first. */
  rank: number;
  /** By name: the icons load with the sidebar, not with the page's first script. */
  icon: keyof typeof icons;
  label: (t: Translate) => string;
  /** Whether the button carries the red dot. */
  useDot?: () => boolean;
}

interface ViewRow<N extends string, P> {
  name: N;
  load: () => Promise<{ default: ComponentType<P> }>;
  /** "overChat": laid over the main panel, beside the sidebar; "inPanel": shown in the main panel itself. */
  placement: "overChat" | "inPanel";
  /**
   * What else closes it (besides its own way back, Escape and a logout):
   * "frame": a sidebar button, whose view the frame would hide;
   * "replacing": one of the views that replace each other in place of the
   * chat; a sidebar button, a new chat and the upgrade close it;
   * "lasting": nothing; it shows again once the replacing ones close.
   */
  givesWay: "frame" | "replacing" | "lasting";
  /** Escape closes the open view of the lowest rank; a view without one stays open. */
  escapeRank?: number;
  whileLoading: "spinner" | "nothing";
  sidebar?: SidebarButton;
  /** The view's props (a hook: it may read stores). */
  useProps(close: () => void, parts: ShellParts): NoInfer<P>;
}

export interface ViewBodyProps {
  close: () => void;
  parts: ShellParts;
}

/** A row as the shell uses it: its view's chunk, and its props bound to it. */
export type ViewEntry<N extends string = string> = Omit<ViewRow<N, unknown>, "load" | "useProps"> & {
  Body: ComponentType<ViewBodyProps>;
};

function view<const N extends string, P extends object>(row: ViewRow<N, P>): ViewEntry<N> {
  const { load, useProps, ...rest } = row;
  const View = lazy(load);
  function Body({ close, parts }: ViewBodyProps) {
    return createElement(View, useProps(close, parts));
  }
  return { ...rest, Body };
}

const useServerUrl = () => useSettings((s) => s.serverUrl);

const VIEWS = [
  view({
    name: "customerService",
    load: async () => ({ default: (await import("../features/frames/ServiceFrames")).CustomerServiceFrame }),
    placement: "overChat",
    givesWay: "frame",
    whileLoading: "nothing",
    useProps: (close) => ({ serverUrl: useServerUrl(), onClose: close }),
  }),
  view({
    name: "trading",
    load: async () => ({ default: (await import("../features/frames/ServiceFrames")).TradingAnalysisFrame }),
    placement: "overChat",
    givesWay: "frame",
    escapeRank: 1,
    whileLoading: "nothing",
    useProps: (close) => ({
      serverUrl: useServerUrl(),
      authToken: useAuth((s) => (s.isLoggedIn ? s.authToken : "")),
      onClose: close,
    }),
  }),
  view({
    name: "settings",
    load: () => import("../features/settings/SettingsPanel"),
    placement: "overChat",
    givesWay: "replacing",
    escapeRank: 3,
    whileLoading: "spinner",
    sidebar: {
      rank: 4,
      icon: "GearIcon",
      label: (t) => t("sidebar.settings"),
      useDot: () => useChangelog((s) => s.hasUnseen),
    },
    useProps: (close, parts) => {
      const hasUnseen = useChangelog((s) => s.hasUnseen);
      const latestVersion = useChangelog((s) => {
        const latest: unknown = s.response?.latest_version;
        return typeof latest === "string" && latest !== "" ? latest : null;
      });
      const ack = useChangelog((s) => s.ack);
      const changelog = { hasUnseen, latestVersion, ack };
      return { onClose: close, changelog, onLogin: parts.enter, onLogout: parts.logOut, ready: serverPick.getState().whenPicked };
    },
  }),
  view({
    name: "skills",
    load: () => import("../features/skills/SkillsPanel"),
    placement: "overChat",
    givesWay: "replacing",
    escapeRank: 4,
    whileLoading: "spinner",
    sidebar: { rank: 1, icon: "WrenchIcon", label: () => "Skills" },
    useProps: (close, parts) => ({
      onClose: close,
      serverUrl: useServerUrl(),
      authToken: useAuth((s) => s.authToken),
      ws: parts.skillConfig,
      onOpenBacktest: (): void => openViews.getState().openTradingFromSkills(),
    }),
  }),
  view({
    name: "memory",
    load: () => import("../features/memory/MemoryPanel"),
    placement: "overChat",
    givesWay: "replacing",
    escapeRank: 5,
    whileLoading: "spinner",
    sidebar: { rank: 2, icon: "BulbIcon", label: (t) => t("memory.title") },
    useProps: (close) => ({ onClose: close }),
  }),
  view({
    name: "membership",
    load: () => import("../features/membership/MembershipCenter"),
    placement: "overChat",
    givesWay: "lasting",
    escapeRank: 6,
    whileLoading: "spinner",
    sidebar: { rank: 3, icon: "StarIcon", label: (t) => t("membership.title") },
    useProps: (close) => ({ onClose: close, serverUrl: useServerUrl() }),
  }),
  view({
    name: "mySkills",
    load: async () => ({ default: (await import("../features/my_skills/MySkillsView")).MySkillsView }),
    placement: "inPanel",
    givesWay: "replacing",
    escapeRank: 2,
    whileLoading: "nothing",
    useProps: (close, parts) => {
      const { server, gateway } = parts.useChatRoutes();
      const mode = useSettings((s) => s.mode);
      const serverUrl = useServerUrl();
      const locale = useSettings((s) => s.locale);
      const auth = useAuth();
      const authToken = usePlatformToken();
      return {
        mode,
        server,
        gateway,
        onBack: close,
        serverUrl,
        authToken,
        userId: auth.isLoggedIn ? auth.userId : "",
        locale,
      };
    },
  }),
];

export type ViewName = (typeof VIEWS)[number]["name"];

export const VIEW_ORDER: readonly ViewName[] = VIEWS.map((row) => row.name);

const rows = new Map<ViewName, ViewEntry<ViewName>>(VIEWS.map((row) => [row.name, row]));

/** The row of a view. */
export function viewRow(name: ViewName): ViewEntry<ViewName> {
  return rows.get(name)!;
}

/** The views with a sidebar button, in the buttons' order. */
export const SIDEBAR_VIEWS = VIEWS.flatMap((row) => (row.sidebar ? [{ name: row.name, button: row.sidebar }] : [])).sort(
  (a, b) => a.button.rank - b.button.rank,
);

export type OpenViews = Record<ViewName, boolean>;

export interface OpenViewsState {
  /** One flag a view: whether it is open. */
  open: OpenViews;
}

export interface OpenViewsActions {
  /**
   * A sidebar button: its view opens, the others it replaces close, and so do
   * the frames (they come first in the main panel and would hide it).
   */
  openFromSidebar(view: ViewName): void;
  openView(view: ViewName): void;
  closeView(view: ViewName): void;
  /** The skills view's trading card: the skills view gives way to the trading analysis. */
  openTradingFromSkills(): void;
  /** The expired trial's upgrade: membership, with the views that would cover it closed. */
  openMembershipForUpgrade(): void;
  /** A new chat (Ctrl+N): back to the chat from the views that replace it. */
  closeForNewChat(): void;
  /** Escape closes the open view of the lowest rank; answers whether it closed one. */
  closeOnEscape(): boolean;
  /** A logout: nothing of the last user stays open, not even the settings where it happened. */
  closeForLogout(): void;
}

const namesWhere = (wanted: (row: ViewEntry) => boolean): ViewName[] =>
  VIEWS.filter((row) => wanted(row)).map((row) => row.name);

const closed = (names: ViewName[]): Partial<OpenViews> => Object.fromEntries(names.map((name) => [name, false]));

const allClosed = (): OpenViews => closed([...VIEW_ORDER]) as OpenViews;

/** The view the main panel shows, or null for the chat. */
export function shownView(views: OpenViews): ViewName | null {
  return VIEW_ORDER.find((name) => views[name]) ?? null;
}

// The views that replace each other in place of the chat; an open "lasting"
// view (membership) stays under them and shows again when they close.
const REPLACED = closed(namesWhere((row) => row.givesWay === "replacing"));
const FRAMES = closed(namesWhere((row) => row.givesWay === "frame"));

const ESCAPE_ORDER: ViewName[] = VIEWS.flatMap((row) => (row.escapeRank === undefined ? [] : [row]))
  .sort((a, b) => a.escapeRank! - b.escapeRank!)
  .map((row) => row.name);

export const openViews = createStore<OpenViewsState & OpenViewsActions>()((set, get) => {
  const change = (flags: Partial<OpenViews>) => set((s) => ({ open: { ...s.open, ...flags } }));
  return {
    open: allClosed(),
    openFromSidebar: (view) => change({ ...REPLACED, ...FRAMES, [view]: true }),
    openView: (view) => change({ [view]: true }),
    closeView: (view) => change({ [view]: false }),
    openTradingFromSkills: () => change({ skills: false, trading: true }),
    openMembershipForUpgrade: () => change({ ...REPLACED, membership: true }),
    closeForNewChat: () => change({ ...REPLACED }),
    closeOnEscape() {
      const { open } = get();
      const first = ESCAPE_ORDER.find((name) => open[name]);
      if (!first) return false;
      change({ [first]: false });
      return true;
    },
    closeForLogout: () => set({ open: allClosed() }),
  };
});
