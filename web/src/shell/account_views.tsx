// ACCOUNT VIEWS of the minimal shell: settings, skills, memory and membership
// open as full-page views in the main panel, from the entries on the main
// screen. The full shell (views closing each other, Escape, the sidebar's own
// buttons) is a later step; this keeps the views reachable until then.

import { lazy, Suspense } from "react";
import { useAuth } from "../stores/auth";
import { useSettings } from "../stores/settings";
import { serverRoute } from "./chat_runtime";

export type AccountView = "settings" | "skills" | "memory" | "membership";

const SettingsPanel = lazy(() => import("../features/settings/SettingsPanel"));
const SkillsPanel = lazy(() => import("../features/skills/SkillsPanel"));
const MemoryPanel = lazy(() => import("../features/memory/MemoryPanel"));
const MembershipCenter = lazy(() => import("../features/membership/MembershipCenter"));

export function AccountViewPanel({ view, onClose }: { view: AccountView; onClose: () => void }) {
  const serverUrl = useSettings((s) => s.serverUrl);
  const authToken = useAuth((s) => s.authToken);
  // The skill settings travel over the chat's own server connection.
  const ws = view === "skills" ? serverRoute.getState() : null;
  return (
    <Suspense fallback={<div className="skills-loading" aria-busy="true"><span className="spinner" aria-hidden="true" /></div>}>
      {view === "settings" && <SettingsPanel onClose={onClose} changelog={null} />}
      {view === "skills" && <SkillsPanel onClose={onClose} serverUrl={serverUrl} authToken={authToken} ws={ws} />}
      {view === "memory" && <MemoryPanel onClose={onClose} />}
      {view === "membership" && <MembershipCenter onClose={onClose} serverUrl={serverUrl} />}
    </Suspense>
  );
}
