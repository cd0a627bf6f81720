// The skills the current chat mode has: from the OpenClaw gateway's own list,
// or from the platform's skill library ("/api/skill-library"); and taking one
// away again.

import { isRecord } from "../lib/values";
import { platformCall, type FetchText } from "./client";

export interface SkillFunction {
  name: string;
  description: string;
}

export interface SkillEntry {
  name: string;
  version: string;
  description: string;
  author: string;
  audit: string;
  auditSource: string;
  enabled: boolean;
  installed: boolean;
  emoji: string;
  source?: string;
  locales?: Record<string, { displayName?: string; description?: string }>;
  functions: SkillFunction[];
  /** A platform skill every account has. */
  isDefault: boolean;
}

/** What the skills list needs of a gateway client. */
export interface GatewaySkillSource {
  listSkills(): Promise<unknown[]>;
}

const str = (v: unknown, fallback = ""): string => (typeof v === "string" ? v : fallback);

export function fromGatewaySkills(list: unknown): SkillEntry[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isRecord).filter((s) => typeof s.name === "string" && s.name !== "").map((s) => ({
    name: s.name as string,
    version: "1.0.0",
    description: str(s.description),
    author: str(s.source) || "OpenClaw",
    audit: "ecosystem",
    auditSource: "OpenClaw",
    enabled: s.disabled !== true,
    installed: true,
    emoji: str(s.emoji),
    source: typeof s.source === "string" ? s.source : undefined,
    functions: [],
    isDefault: false,
  }));
}

function localesOf(v: unknown): SkillEntry["locales"] {
  if (!isRecord(v)) return undefined;
  const out: NonNullable<SkillEntry["locales"]> = {};
  for (const [code, entry] of Object.entries(v)) {
    if (!isRecord(entry)) continue;
    out[code] = {};
    if (typeof entry.displayName === "string") out[code].displayName = entry.displayName;
    if (typeof entry.description === "string") out[code].description = entry.description;
  }
  return out;
}

export function fromLibrary(answer: unknown): SkillEntry[] {
  if (!isRecord(answer) || !Array.isArray(answer.skills)) return [];
  return answer.skills
    .filter(isRecord)
    .filter((s) => s.installed === true && typeof s.name === "string" && s.name !== "")
    .map((s) => ({
      name: s.name as string,
      version: str(s.version) || "1.0.0",
      description: str(s.description),
      author: str(s.author),
      audit: str(s.audit) || "unreviewed",
      auditSource: str(s.auditSource),
      enabled: s.enabled !== false,
      installed: true,
      emoji: str(s.emoji),
      source: typeof s.source === "string" ? s.source : undefined,
      locales: localesOf(s.locales),
      functions: Array.isArray(s.functions)
        ? s.functions.filter(isRecord).map((f) => ({ name: str(f.name), description: str(f.description) }))
        : [],
      isDefault: s.isDefault === true,
    }));
}

export interface LoadRequest {
  mode: string;
  gateway: GatewaySkillSource | null;
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/** The mode's skills; failures give an empty list. */
export async function loadMySkills(request: LoadRequest): Promise<SkillEntry[]> {
  try {
    if (request.mode !== "builtin" && request.gateway) return fromGatewaySkills(await request.gateway.listSkills());
    if (!request.serverUrl || !request.token) return [];
    const result = await platformCall({
      serverUrl: request.serverUrl,
      method: "GET",
      path: "/api/skill-library",
      token: request.token,
      fetchText: request.fetchText,
    });
    return result.ok ? fromLibrary(result.data) : [];
  } catch {
    return [];
  }
}

const DEFAULT_SOURCES = new Set(["openclaw-bundled", "default", "platform"]);

export function groupSkills(mode: string, skills: SkillEntry[]): { defaults: SkillEntry[]; installed: SkillEntry[] } {
  const isDefault = (s: SkillEntry) => (mode === "builtin" ? s.isDefault : DEFAULT_SOURCES.has(s.source ?? ""));
  return { defaults: skills.filter(isDefault), installed: skills.filter((s) => !isDefault(s)) };
}

/** A skill folder's name as the local skill store accepts it (no path, no hidden name). */
export const SLUG = /^[A-Za-z0-9][A-Za-z0-9._-]*$/;

export function slugOf(name: string): string {
  return name.startsWith("md-") ? name.slice(3) : name;
}

export interface UninstallRequest {
  name: string;
  mode: string;
  /** The server route, when it is connected. */
  server: { uninstallSkill(name: string, agentType?: string): Promise<void> } | null;
  serverUrl: string;
  token: string;
  userId: string;
  fetchText?: FetchText;
  /** The native `clawhub_uninstall`. */
  removeLocal(slug: string, userId: string): Promise<unknown>;
}

function text(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Takes the skill away; answers null, or why it could not. */
export async function uninstallMySkill(request: UninstallRequest): Promise<string | null> {
  const agentType = request.mode === "builtin" ? "builtin" : "openclaw";
  const slug = slugOf(request.name);
  const local = agentType === "openclaw" && request.userId !== "";
  // Checked before anything is asked: no part of the removal runs for a name that is not a folder's.
  if (local && !SLUG.test(slug)) return `Invalid skill name: ${request.name}`;
  try {
    if (request.server) {
      await request.server.uninstallSkill(request.name, agentType);
    } else if (request.serverUrl && request.token) {
      const result = await platformCall({
        serverUrl: request.serverUrl,
        method: "POST",
        path: "/api/skill-library/uninstall",
        body: { skillName: request.name, agentType },
        token: request.token,
        fetchText: request.fetchText,
      });
      if (!result.ok) return result.error || "Uninstall failed";
    } else {
      return "Not connected";
    }
    if (local) await request.removeLocal(slug, request.userId);
    return null;
  } catch (e) {
    return text(e) || "Uninstall failed";
  }
}
