// Which of the three chat back ends serves the current mode, and where the
// page's own clients connect to.

import type { ChatRoute } from "../stores/chat_session";
import { LOCAL_GATEWAY_URL, type SettingsFields } from "../stores/settings";

type S = Pick<
  SettingsFields,
  | "mode"
  | "openclawSubMode"
  | "deployType"
  | "localOpenclawInstalled"
  | "agentSubMode"
  | "agentUrl"
  | "agentToken"
  | "deployTemplateId"
  | "localAgentInstalled"
  | "pelmoSubMode"
  | "localPelmoInstalled"
  | "pelmoUrl"
  | "selfhostedType"
  | "localOpenclawToken"
  | "openclawUrl"
  | "openclawToken"
  | "localAgentPort"
  | "localPelmoPort"
>;

export function chatRouteOf(s: S): ChatRoute {
  if (s.mode === "openclaw") {
    if (
      s.openclawSubMode === "selfhosted" ||
      (s.openclawSubMode === "deploy" && s.deployType === "local" && s.localOpenclawInstalled) ||
      (s.agentSubMode === "direct" && s.agentUrl !== "") ||
      (s.agentSubMode === "deploy" && s.deployTemplateId === "openclaw" && s.localAgentInstalled)
    ) {
      return "gateway";
    }
  }
  if (s.mode === "pelmo") {
    if (
      (s.pelmoSubMode === "deploy" && s.localPelmoInstalled) ||
      (s.agentSubMode === "deploy" && s.deployTemplateId === "pelmo" && s.localAgentInstalled) ||
      (s.pelmoSubMode === "selfhosted" && s.pelmoUrl !== "") ||
      (s.agentSubMode === "direct" && s.agentUrl !== "")
    ) {
      return "localAgent";
    }
  }
  return "server";
}

/** Where the gateway client connects, and with which token. */
export function gatewayTarget(s: S): { url: string; token: string } {
  if (s.agentSubMode === "deploy" && s.deployTemplateId === "openclaw" && (s.localAgentInstalled || s.localOpenclawInstalled)) {
    return { url: LOCAL_GATEWAY_URL, token: s.localOpenclawToken };
  }
  if (s.agentUrl !== "") return { url: s.agentUrl, token: s.agentToken };
  if (
    s.localOpenclawInstalled &&
    ((s.openclawSubMode === "selfhosted" && s.selfhostedType === "local") || s.openclawSubMode === "deploy")
  ) {
    return { url: LOCAL_GATEWAY_URL, token: s.localOpenclawToken };
  }
  return { url: s.openclawUrl, token: s.openclawToken };
}

/** The local agent's base address ("" when there is none). */
export function localAgentTarget(s: S): string {
  if (s.agentSubMode === "deploy" && s.deployTemplateId === "pelmo" && (s.localAgentInstalled || s.localPelmoInstalled)) {
    return `http://127.0.0.1:${s.localAgentPort || s.localPelmoPort || 8088}`;
  }
  if (s.agentUrl !== "") return s.agentUrl;
  if (s.pelmoSubMode === "deploy" && s.localPelmoInstalled) return `http://127.0.0.1:${s.localPelmoPort || 8088}`;
  return s.pelmoUrl;
}
