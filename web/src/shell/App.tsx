// The page shell: the login screen while nobody is logged in, else the main
// screen. Both load on demand, so the first paint carries only one of them.

import { lazy, Suspense, useEffect } from "react";
import { documentLanguage } from "../i18n";
import { call } from "../native/commands";
import { useAuth } from "../stores/auth";
import { useSettings } from "../stores/settings";

const LoginScreen = lazy(() => import("../features/login/LoginScreen"));
const HomeScreen = lazy(() => import("../features/home/HomeScreen"));

let lastScreen: string | null = null;

/**
 * Logs which screen shows, after the frame that shows it: the first line ends
 * start-up, later ones mark a login or logout.
 */
function ScreenNotice({ screen }: { screen: string }) {
  useEffect(() => {
    if (lastScreen === screen) return;
    const first = lastScreen === null;
    lastScreen = screen;
    requestAnimationFrame(() => {
      call("frontend_log", { msg: `${first ? "first screen" : "screen"}: ${screen}` }).catch(() => {});
    });
  }, [screen]);
  return null;
}

export function App() {
  const isLoggedIn = useAuth((s) => s.isLoggedIn);
  const locale = useSettings((s) => s.locale);

  useEffect(() => {
    document.documentElement.lang = documentLanguage(locale);
  }, [locale]);

  return (
    <Suspense fallback={null}>
      {isLoggedIn ? <HomeScreen /> : <LoginScreen />}
      <ScreenNotice screen={isLoggedIn ? "main" : "login"} />
    </Suspense>
  );
}
