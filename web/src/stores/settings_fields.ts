// The persisted settings: fields in their stored order with their defaults,
// the stored record's version and the migration of older records.

import { isRecord } from "../lib/values";
import { defaultServerUrl, replaceRetiredServer } from "../platform_api/address";

export const SETTINGS_VERSION = 11;
export const SETTINGS_KEY = "quorvik-settings";
/** The local OpenClaw gateway's port and the local Python agent's, where none is set. */
export const LOCAL_GATEWAY_PORT = 18789;
export const LOCAL_PELMO_PORT = 8088;
/** The local gateway's address: the page always reaches it here, whatever port is stored. */
export const LOCAL_GATEWAY_URL = `ws://localhost:${LOCAL_GATEWAY_PORT}`;

export function settingsKey(userId: string): string {
  return userId ? `${SETTINGS_KEY}-${userId}` : SETTINGS_KEY;
}

/** The 44 kept fields, in the order they are stored. */
export interface KeptSettings {
  mode: string;
  builtinSubMode: string;
  provider: string;
  apiKey: string;
  serverUrl: string;
  selectedModel: string;
  agentSubMode: string;
  agentId: string;
  agentUrl: string;
  agentToken: string;
  agentBridgeEnabled: boolean;
  deployTemplateId: string;
  localAgentInstalled: boolean;
  localAgentPort: number;
  localAgentAutoStart: boolean;
  localAgentAutoBridge: boolean;
  deployModelMode: string;
  deployProvider: string;
  deployApiKey: string;
  deployModel: string;
  hostedActivated: boolean;
  hostedQuotaUsed: number;
  hostedQuotaTotal: number;
  hostedInstanceStatus: string;
  localOpenclawToken: string;
  locale: string;
  openclawUrl: string;
  openclawToken: string;
  openclawSubMode: string;
  deployType: string;
  selfhostedType: string;
  pelmoUrl: string;
  pelmoToken: string;
  pelmoSubMode: string;
  bridgeEnabled: boolean;
  pelmoBridgeEnabled: boolean;
  localOpenclawInstalled: boolean;
  localOpenclawPort: number;
  localOpenclawAutoStart: boolean;
  localOpenclawAutoBridge: boolean;
  localPelmoInstalled: boolean;
  localPelmoPort: number;
  localPelmoAutoStart: boolean;
  localPelmoAutoBridge: boolean;
}

export interface SettingsFields extends KeptSettings {
  /** Lives only while the page runs. */
  personalizationEnabled: boolean;
}

export function defaultKeptSettings(): KeptSettings {
  return {
    mode: "builtin",
    builtinSubMode: "free",
    provider: "deepseek",
    apiKey: "",
    serverUrl: defaultServerUrl(),
    selectedModel: "deepseek",
    agentSubMode: "direct",
    agentId: "openclaw",
    agentUrl: "",
    agentToken: "",
    agentBridgeEnabled: false,
    deployTemplateId: "openclaw",
    localAgentInstalled: false,
    localAgentPort: LOCAL_GATEWAY_PORT,
    localAgentAutoStart: true,
    localAgentAutoBridge: true,
    deployModelMode: "default",
    deployProvider: "deepseek",
    deployApiKey: "",
    deployModel: "",
    hostedActivated: false,
    hostedQuotaUsed: 0,
    hostedQuotaTotal: 0,
    hostedInstanceStatus: "",
    localOpenclawToken: "",
    locale: "zh",
    openclawUrl: "",
    openclawToken: "",
    openclawSubMode: "deploy",
    deployType: "cloud",
    selfhostedType: "remote",
    pelmoUrl: "",
    pelmoToken: "",
    pelmoSubMode: "deploy",
    bridgeEnabled: false,
    pelmoBridgeEnabled: false,
    localOpenclawInstalled: false,
    localOpenclawPort: LOCAL_GATEWAY_PORT,
    localOpenclawAutoStart: true,
    localOpenclawAutoBridge: true,
    localPelmoInstalled: false,
    localPelmoPort: LOCAL_PELMO_PORT,
    localPelmoAutoStart: true,
    localPelmoAutoBridge: true,
  };
}

export function defaultSettings(): SettingsFields {
  return { ...defaultKeptSettings(), personalizationEnabled: true };
}

export const KEPT_FIELDS = Object.keys(defaultKeptSettings()) as ReadonlyArray<keyof KeptSettings>;

/** The kept fields of `state`, in their stored order. */
export function keptOf(state: KeptSettings): KeptSettings {
  const out: Record<string, unknown> = {};
  for (const field of KEPT_FIELDS) out[field] = state[field];
  return out as unknown as KeptSettings;
}

/**
 * The kept fields of a stored state that have the type of their default;
 * a field of another type (hand-edited or written by a faulty release) is
 * left out, so it keeps its default. Numbers must be finite.
 */
export function typedFields(stored: unknown): Partial<KeptSettings> {
  if (!isRecord(stored)) return {};
  const defaults = defaultKeptSettings() as unknown as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const field of KEPT_FIELDS) {
    if (!Object.hasOwn(stored, field)) continue;
    const value = stored[field];
    const want = typeof defaults[field];
    if (typeof value !== want) continue;
    if (want === "number" && !Number.isFinite(value)) continue;
    out[field] = value;
  }
  return out as Partial<KeptSettings>;
}

type State = Record<string, unknown>;

function emptyOrMissing(s: State, key: string): boolean {
  return s[key] === undefined || s[key] === null || s[key] === "";
}

function fillWhenAbsent(s: State, key: string, value: unknown): void {
  if (s[key] === undefined) s[key] = value;
}

function fillWhenEmpty(s: State, key: string, value: unknown): void {
  if (s[key] === undefined || s[key] === null || s[key] === "" || s[key] === 0) s[key] = value;
}

function textOr(v: unknown, fallback: string): string {
  return typeof v === "string" ? v : fallback;
}

function portOr(v: unknown, fallback: number): number {
  return typeof v === "number" && v !== 0 ? v : fallback;
}

/**
 * Brings a stored state of an older (or other) version to the current fields.
 * Steps 1-8 run for every version other than the current one; the agent
 * fields are derived only for versions before 11, which introduced them.
 */
export function migrateSettings(stored: unknown, version: number): State {
  const s: State = isRecord(stored) ? { ...stored } : {};

  // A record without the field has no URL either.
  if (emptyOrMissing(s, "openclawUrl") && s.openclawSubMode === "selfhosted") {
    s.openclawSubMode = "hosted";
  }
  if (s.mode === "desktop") {
    s.mode = "builtin";
    s.builtinSubMode = "byok";
  }
  if (emptyOrMissing(s, "builtinSubMode")) s.builtinSubMode = "free";
  if (emptyOrMissing(s, "selfhostedType")) s.selfhostedType = "remote";
  delete s.bridgeGatewayUrl;
  if (s.openclawSubMode === "hosted") {
    s.openclawSubMode = "deploy";
    s.deployType = "cloud";
  }
  if (emptyOrMissing(s, "deployType")) s.deployType = "cloud";

  fillWhenAbsent(s, "localOpenclawInstalled", false);
  fillWhenEmpty(s, "localOpenclawToken", "");
  fillWhenEmpty(s, "localOpenclawPort", LOCAL_GATEWAY_PORT);
  fillWhenAbsent(s, "localOpenclawAutoStart", true);
  fillWhenAbsent(s, "localOpenclawAutoBridge", true);
  fillWhenEmpty(s, "deployModelMode", "default");
  fillWhenEmpty(s, "deployProvider", "deepseek");
  fillWhenEmpty(s, "deployApiKey", "");
  fillWhenEmpty(s, "deployModel", "");
  fillWhenAbsent(s, "localPelmoInstalled", false);
  fillWhenEmpty(s, "localPelmoPort", LOCAL_PELMO_PORT);
  fillWhenAbsent(s, "localPelmoAutoStart", true);
  fillWhenAbsent(s, "localPelmoAutoBridge", true);
  fillWhenAbsent(s, "pelmoBridgeEnabled", false);

  if (s.pelmoSubMode === "hosted") s.pelmoSubMode = "deploy";

  if (typeof s.serverUrl === "string") s.serverUrl = replaceRetiredServer(s.serverUrl);

  if (version < 11) deriveAgentFields(s);
  return s;
}

function deriveAgentFields(s: State): void {
  if (s.mode === "openclaw") {
    s.agentId = "openclaw";
    if (s.openclawSubMode === "selfhosted") {
      s.agentSubMode = "direct";
      if (s.selfhostedType === "local") {
        s.agentUrl = "ws://localhost:" + portOr(s.localOpenclawPort, LOCAL_GATEWAY_PORT);
        s.agentToken = textOr(s.openclawToken, "");
        s.agentBridgeEnabled = s.bridgeEnabled === true;
      } else {
        s.agentUrl = textOr(s.openclawUrl, "");
        s.agentToken = textOr(s.openclawToken, "");
      }
    } else if (s.openclawSubMode === "deploy") {
      if (s.deployType === "local") {
        s.agentSubMode = "deploy";
        s.deployTemplateId = "openclaw";
        s.localAgentInstalled = s.localOpenclawInstalled === true;
        s.localAgentPort = portOr(s.localOpenclawPort, LOCAL_GATEWAY_PORT);
        s.localAgentAutoStart = s.localOpenclawAutoStart !== false;
        s.localAgentAutoBridge = s.localOpenclawAutoBridge !== false;
        s.agentBridgeEnabled = s.bridgeEnabled === true;
      } else {
        s.agentSubMode = "direct";
        s.agentUrl = textOr(s.openclawUrl, "");
        s.agentToken = textOr(s.openclawToken, "");
      }
    }
  } else if (s.mode === "pelmo") {
    s.agentId = "pelmo";
    if (s.pelmoSubMode === "selfhosted") {
      s.agentSubMode = "direct";
      s.agentUrl = textOr(s.pelmoUrl, "");
      s.agentToken = textOr(s.pelmoToken, "");
    } else if (s.pelmoSubMode === "deploy") {
      s.agentSubMode = "deploy";
      s.deployTemplateId = "pelmo";
      s.localAgentInstalled = s.localPelmoInstalled === true;
      s.localAgentPort = portOr(s.localPelmoPort, LOCAL_PELMO_PORT);
      s.localAgentAutoStart = s.localPelmoAutoStart !== false;
      s.localAgentAutoBridge = s.localPelmoAutoBridge !== false;
      s.agentBridgeEnabled = s.pelmoBridgeEnabled === true;
      if (s.pelmoDeployModelMode !== undefined && s.pelmoDeployModelMode !== "default") {
        s.deployModelMode = s.pelmoDeployModelMode;
        s.deployProvider = textOr(s.pelmoDeployProvider, "deepseek");
        s.deployApiKey = textOr(s.pelmoDeployApiKey, "");
        s.deployModel = textOr(s.pelmoDeployModel, "");
      }
    }
  }
  fillWhenEmpty(s, "agentSubMode", "direct");
  fillWhenEmpty(s, "agentId", "openclaw");
  fillWhenAbsent(s, "agentUrl", "");
  fillWhenAbsent(s, "agentToken", "");
  fillWhenAbsent(s, "agentBridgeEnabled", false);
  fillWhenEmpty(s, "deployTemplateId", "openclaw");
  fillWhenAbsent(s, "localAgentInstalled", false);
  fillWhenEmpty(s, "localAgentPort", LOCAL_GATEWAY_PORT);
  fillWhenAbsent(s, "localAgentAutoStart", true);
  fillWhenAbsent(s, "localAgentAutoBridge", true);
}
