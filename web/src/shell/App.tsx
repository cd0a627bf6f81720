// The page shell: the login screen while nobody is logged in, else the main
// screen. Each screen is a chunk of its own, loaded before it is shown, so the
// first paint carries only one of them and no fallback ever flashes.

import { createElement, lazy, Suspense, useEffect, useLayoutEffect, useSyncExternalStore, type ComponentType } from "react";
import { documentLanguage } from "../i18n";
import { call } from "../native/commands";
import { useAuth } from "../stores/auth";
import { useSettings } from "../stores/settings";
import { useChangelog } from "../stores/changelog";
import { APP_VERSION } from "../platform_api/deployment";
import { useStore } from "zustand";
import type { AccountAnswer } from "../platform_api/auth";
import { ErrorBoundary } from "../ui/ErrorBoundary";
import { enter } from "./account";
import { newChat, startChatRuntime } from "./chat_runtime";
import { serverPick, usePicked, usePlatformToken } from "./server_pick";
import { listenForTrialBanner } from "./TrialBanner";
import { ViewHost } from "./ViewHost";
import { openViews, shownView, viewRow } from "./views";

type ScreenName = "login" | "main";

/** What a screen is handed: the login, and when the login may go out (only the login screen uses them). */
type ScreenProps = { onLogin: (answer: AccountAnswer) => Promise<void>; ready: () => Promise<void> };

const imports: Record<ScreenName, () => Promise<{ default: ComponentType<ScreenProps> }>> = {
  login: () => import("../features/login/LoginScreen"),
  // The chat with its sidebar.
  main: () => import("./MainScreen"),
};

const loaded = new Map<ScreenName, ComponentType<ScreenProps>>();
const loading = new Map<ScreenName, Promise<void>>();

function loadScreen(name: ScreenName): Promise<void> {
  let pending = loading.get(name);
  if (!pending) {
    pending = imports[name]().then((module) => {
      loaded.set(name, module.default);
    });
    // A failed load may be retried on the next change of screen.
    pending.catch(() => loading.delete(name));
    loading.set(name, pending);
  }
  return pending;
}

function wantedScreen(): ScreenName {
  return useAuth.getState().isLoggedIn ? "main" : "login";
}

/** Loads the screen the page starts on; render once it has resolved. */
export function loadFirstScreen(): Promise<void> {
  return loadScreen(wantedScreen());
}

let lastScreen: ScreenName | null = null;

/** Runs `then` once the frame that shows what was just committed is painted. */
function afterNextPaint(then: () => void): void {
  // A frame's animation callbacks run before its paint; a task queued there runs after it.
  requestAnimationFrame(() => setTimeout(then, 0));
}

/**
 * Logs which screen shows, after the frame that shows it: the first line ends
 * start-up, later ones mark a login or logout. Taken at the commit: a passive
 * effect waits for a frame of its own and the other effects, and the line
 * came a frame late.
 */
function useScreenNotice(screen: ScreenName | null) {
  useLayoutEffect(() => {
    if (screen === null || lastScreen === screen) return;
    const first = lastScreen === null;
    lastScreen = screen;
    afterNextPaint(() => {
      call("frontend_log", { msg: `${first ? "first screen" : "screen"}: ${screen}` }).catch(() => {});
      // The other screen next, so that a login or logout shows it at once.
      if (first) void loadScreen(screen === "login" ? "main" : "login").catch(() => {});
    });
  }, [screen]);
}

const listeners = new Set<() => void>();

function subscribeToScreens(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// ---- Version notices (entry until the full page shell lands) ----
// The changelog is fetched when a logged-in page starts and on window focus
// (the store throttles and shares one request); the gate shows what is due.
const UpdateGate = lazy(() => import("../features/update/UpdateGate").then((m) => ({ default: m.UpdateGate })));

function VersionNotices() {
  const token = useAuth((s) => s.authToken);
  const platformToken = usePlatformToken();
  const serverUrl = useSettings((s) => s.serverUrl);
  const locale = useSettings((s) => s.locale);

  useEffect(() => {
    if (!platformToken) return;
    const refresh = () => void useChangelog.getState().refresh({ serverUrl, token: platformToken, currentVersion: APP_VERSION });
    refresh();
    window.addEventListener("focus", refresh);
    return () => window.removeEventListener("focus", refresh);
  }, [platformToken, serverUrl]);

  if (!token) return null;
  return (
    <ErrorBoundary name="the version notice" fallback={null}>
      <Suspense fallback={null}>
        <UpdateGate serverUrl={serverUrl} locale={locale.startsWith("zh") ? "zh" : "en"} currentVersion={APP_VERSION} />
      </Suspense>
    </ErrorBoundary>
  );
}

export function App() {
  const want: ScreenName = useAuth((s) => (s.isLoggedIn ? "main" : "login"));
  const locale = useSettings((s) => s.locale);
  const view = useStore(openViews, (s) => shownView(s.open));
  const picked = usePicked();
  // Re-renders once another screen's chunk has arrived.
  useSyncExternalStore(subscribeToScreens, () => loaded.size);

  // Before the first frame: the language picks the faces its text is drawn with.
  useLayoutEffect(() => {
    document.documentElement.lang = documentLanguage(locale);
  }, [locale]);

  // The chat connects whether or not anybody is logged in.
  useEffect(() => startChatRuntime(), []);

  // Window-wide keys, on either screen.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "n") {
        e.preventDefault();
        newChat();
      } else if (e.key === "Escape" && !e.defaultPrevented && !e.isComposing) {
        if (openViews.getState().closeOnEscape()) e.preventDefault();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  // Announcements of the login flows and the settings, heard from the start.
  useEffect(() => {
    const stopBanner = listenForTrialBanner();
    const openCustomerService = () => openViews.getState().openView("customerService");
    window.addEventListener("open-cs", openCustomerService);
    return () => {
      stopBanner();
      window.removeEventListener("open-cs", openCustomerService);
    };
  }, []);

  useEffect(() => {
    if (loaded.has(want)) return;
    loadScreen(want).then(
      () => listeners.forEach((listener) => listener()),
      (error: unknown) => console.error(`[App] cannot load the ${want} screen:`, error),
    );
  }, [want]);

  // While the wanted screen loads, the other one (the last shown) stays.
  const other: ScreenName = want === "main" ? "login" : "main";
  const name = loaded.has(want) ? want : loaded.has(other) ? other : null;
  useScreenNotice(name);
  const screen = name ? loaded.get(name) : undefined;
  // The open view lies over the main panel; while logged out only the login
  // screen shows. The views read the login, which waits for the server pick.
  const layer = view !== null && viewRow(view).placement === "overChat" && name === "main" && picked ? view : null;
  return (
    <>
      {screen && createElement(screen, { onLogin: enter, ready: serverPick.getState().whenPicked })}
      {name === "main" && <VersionNotices />}
      {layer && <ViewHost name={layer} />}
    </>
  );
}
