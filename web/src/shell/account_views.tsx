// The account views: settings, skills, memory and membership, each a chunk of
// its own, shown by the shell in place of the chat (views.ts decides which).

import { lazy, Suspense } from "react";
import { useAuth } from "../stores/auth";
import { useChangelog } from "../stores/changelog";
import { useSettings } from "../stores/settings";
import type { SkillConfigConnection } from "../features/skills/config_form";
import { enter, logOut } from "./account";
import { serverRoute } from "./chat_runtime";

/** How long a skill's settings wait for the chat's connection (right after a login it is still coming up). */
const CONNECT_WAIT_MS = 15_000;

function whenConnected(): Promise<void> {
  if (serverRoute.getState().connected) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error("Not connected"));
    }, CONNECT_WAIT_MS);
    const stop = serverRoute.subscribe((state) => {
      if (!state.connected) return;
      clearTimeout(timer);
      stop();
      resolve();
    });
  });
}

// The skill settings travel over the chat's own server connection, once it is up.
const skillConfigConnection: SkillConfigConnection = {
  setOnSkillConfig: (listener) => serverRoute.getState().setOnSkillConfig(listener),
  requestSkillConfig: (skillName) => whenConnected().then(() => serverRoute.getState().requestSkillConfig(skillName)),
  saveSkillConfig: (skillName, config) =>
    whenConnected().then(() => serverRoute.getState().saveSkillConfig(skillName, config)),
};

export type AccountView = "settings" | "skills" | "memory" | "membership";

const SettingsPanel = lazy(() => import("../features/settings/SettingsPanel"));
const SkillsPanel = lazy(() => import("../features/skills/SkillsPanel"));
const MemoryPanel = lazy(() => import("../features/memory/MemoryPanel"));
const MembershipCenter = lazy(() => import("../features/membership/MembershipCenter"));

export function AccountViewPanel({
  view,
  onClose,
  onOpenBacktest,
}: {
  view: AccountView;
  onClose: () => void;
  onOpenBacktest?: () => void;
}) {
  const serverUrl = useSettings((s) => s.serverUrl);
  const authToken = useAuth((s) => s.authToken);
  const ws = view === "skills" ? skillConfigConnection : null;
  const hasUnseen = useChangelog((s) => s.hasUnseen);
  const latestVersion = useChangelog((s) => {
    const latest: unknown = s.response?.latest_version;
    return typeof latest === "string" && latest !== "" ? latest : null;
  });
  const ack = useChangelog((s) => s.ack);
  const changelog = { hasUnseen, latestVersion, ack };
  return (
    <Suspense fallback={<div className="skills-loading" aria-busy="true"><span className="spinner" aria-hidden="true" /></div>}>
      {view === "settings" && <SettingsPanel onClose={onClose} changelog={changelog} onLogin={enter} onLogout={logOut} />}
      {view === "skills" && <SkillsPanel onClose={onClose} serverUrl={serverUrl} authToken={authToken} ws={ws} onOpenBacktest={onOpenBacktest} />}
      {view === "memory" && <MemoryPanel onClose={onClose} />}
      {view === "membership" && <MembershipCenter onClose={onClose} serverUrl={serverUrl} />}
    </Suspense>
  );
}
