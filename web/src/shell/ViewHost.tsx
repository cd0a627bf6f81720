// Shows a view of the table in views.ts: its chunk, its props, and around it
// what its placement asks for. Hands the views the shell's parts they use.

import { Suspense } from "react";
import { useStore } from "zustand";
import { useShallow } from "zustand/react/shallow";
import type { SkillConfigConnection } from "../features/skills/config_form";
import { selectRoute } from "../stores/connection_profile";
import { useSettings } from "../stores/settings";
import { ErrorBoundary, ViewError } from "../ui/ErrorBoundary";
import { enter, logOut } from "./account";
import { agentRoutes, serverRoute } from "./chat_runtime";
import { openViews, viewRow, type ShellParts, type ViewName } from "./views";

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

const parts: ShellParts = {
  enter,
  logOut,
  skillConfig: skillConfigConnection,
  useChatRoutes: () => {
    const server = useStore(
      serverRoute,
      useShallow((s) => ({ connected: s.connected, uninstallSkill: s.uninstallSkill })),
    );
    const gatewayConnected = useStore(agentRoutes, (s) => s.gatewayConnected);
    const route = useSettings((s) => selectRoute(s));
    // The skills of the gateway route come from its client, when one exists.
    const gateway = route === "gateway" && gatewayConnected ? agentRoutes.getState().getGatewayClient() : null;
    return { server, gateway };
  },
};

function Loading() {
  return (
    <div className="skills-loading" aria-busy="true">
      <span className="spinner" aria-hidden="true" />
    </div>
  );
}

/**
 * A view by its name. Laid over the main panel, it brings its own layer and
 * error boundary; in the main panel, the panel's boundary serves.
 */
export function ViewHost({ name }: { name: ViewName }) {
  const row = viewRow(name);
  const close = () => openViews.getState().closeView(name);
  const body = (
    <Suspense fallback={row.whileLoading === "spinner" ? <Loading /> : null}>
      <row.Body close={close} parts={parts} />
    </Suspense>
  );
  if (row.placement === "inPanel") return body;
  return (
    <div className="account-view-layer beside-sidebar">
      <ErrorBoundary name={`the ${name} view`} resetKey={name} fallback={<ViewError onClose={close} />}>
        {body}
      </ErrorBoundary>
    </div>
  );
}
