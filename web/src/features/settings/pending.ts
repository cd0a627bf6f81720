// The settings panel's pending values: taken from the settings store when the
// panel opens (and again when the user changes), written back only by Save.

import { WEBSITE_URL } from "../../platform_api/deployment";
import type { SettingsActions, SettingsFields } from "../../stores/settings";

export interface Pending {
  mode: string;
  builtinSubMode: string;
  selectedModel: string;
  provider: string;
  apiKey: string;
  locale: string;
  agentId: string;
  agentUrl: string;
  agentToken: string;
  deployTemplateId: string;
  deployProvider: string;
  deployApiKey: string;
  deployModel: string;
}

/** Changes one pending value. */
export type EditPending = <K extends keyof Pending>(key: K, value: Pending[K]) => void;

/** Modes served by an agent of the user's own open the panel on the built-in mode. */
const AGENT_MODES = new Set(["openclaw", "pelmo", "agent"]);

export function pendingFrom(s: SettingsFields): Pending {
  return {
    mode: AGENT_MODES.has(s.mode) ? "builtin" : s.mode,
    builtinSubMode: s.builtinSubMode,
    selectedModel: s.selectedModel,
    provider: s.provider,
    apiKey: s.apiKey,
    locale: s.locale,
    agentId: s.agentId,
    agentUrl: s.agentUrl,
    agentToken: s.agentToken,
    deployTemplateId: s.deployTemplateId,
    deployProvider: s.deployProvider,
    deployApiKey: s.deployApiKey,
    deployModel: s.deployModel,
  };
}

export const MODES = [{ value: "builtin", name: "modes.builtin", desc: "modes.builtinDesc", accent: "#2d7d46" }] as const;
export const MODELS = [{ value: "deepseek", label: "DeepSeek" }] as const;
export const PROVIDERS = [{ value: "deepseek", label: "DeepSeek" }] as const;
export const LANGUAGES = [
  { value: "zh", label: "中文" },
  { value: "en", label: "English" },
] as const;

/** "local" for an agent address on this computer, else "remote". */
export function selfhostedTypeOf(agentUrl: string): "local" | "remote" {
  const url = agentUrl.toLowerCase();
  return ["localhost", "127.0.0.1", "0.0.0.0"].some((host) => url.includes(host)) ? "local" : "remote";
}

type Store = SettingsFields & SettingsActions;

/** Save: every listed field is written, changed or not. */
export function savePending(p: Pending, store: Store): void {
  store.setMode(p.mode);
  store.setBuiltinSubMode(p.builtinSubMode);
  store.setProvider(p.provider);
  store.setApiKey(p.apiKey);
  // The server address is not the panel's: the start's pick may have replaced
  // it since the panel opened, and an older one must not come back.
  store.setSelectedModel(p.selectedModel);
  store.setLocale(p.locale);

  store.setAgentSubMode("deploy");
  store.setAgentId(p.agentId);
  store.setAgentUrl(p.agentUrl);
  store.setAgentToken(p.agentToken);
  store.setDeployTemplateId(p.deployTemplateId);
  store.setDeployModelMode("default");
  store.setDeployProvider(p.deployProvider);
  store.setDeployApiKey(p.deployApiKey);
  store.setDeployModel(p.deployModel);

  if (p.agentId === "openclaw") {
    store.setOpenclawUrl(p.agentUrl);
    store.setOpenclawToken(p.agentToken);
    store.setOpenclawSubMode("deploy");
    store.setSelfhostedType(selfhostedTypeOf(p.agentUrl));
    store.setDeployType("local");
    store.setBridgeEnabled(store.agentBridgeEnabled);
  } else if (p.agentId === "pelmo") {
    store.setPelmoUrl(p.agentUrl);
    store.setPelmoToken(p.agentToken);
    store.setPelmoSubMode("deploy");
  }
}

/** The website's language for a pending language. */
export function siteLanguage(locale: string): "zh" | "en" {
  return locale === "zh" ? "zh" : "en";
}

export function websitePage(locale: string, page: "user-agreement" | "privacy-policy" | "changelog"): string {
  return `${WEBSITE_URL}/${siteLanguage(locale)}/${page}`;
}

