// The platform's skill library: the list, installing and uninstalling for the
// built-in assistant, and adding skills of the user's own (an HTTP endpoint,
// a SKILL.md text, or a SKILL.md the platform's AI writes).

import { isRecord } from "../lib/values";
import {
  describeBody,
  platformCall,
  type ActionResult,
  type FailureKind,
  type FetchText,
} from "./client";

export interface SkillFunction {
  name: string;
  description: string;
}

export interface SkillLocale {
  displayName?: string;
  description?: string;
  functions?: Record<string, string>;
}

/** One skill of the library, fields of the wrong type taken as absent. */
export interface LibrarySkill {
  name: string;
  description: string;
  version?: string;
  author?: string;
  emoji?: string;
  category?: string;
  audit?: string;
  permissions: string[];
  functions: SkillFunction[];
  environments: string[];
  installCount: number;
  featured: boolean;
  installed: boolean;
  installedAgents: Record<string, boolean>;
  compatibleAgents: string[];
  skillType?: string;
  visibility?: string;
  isDefault: boolean;
  locales: Record<string, SkillLocale>;
}

function text(value: unknown): string | undefined {
  return typeof value === "string" ? value : undefined;
}

function texts(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
}

function readLocale(value: unknown): SkillLocale | null {
  if (!isRecord(value)) return null;
  const locale: SkillLocale = {};
  if (typeof value.displayName === "string") locale.displayName = value.displayName;
  if (typeof value.description === "string") locale.description = value.description;
  if (isRecord(value.functions)) {
    locale.functions = Object.fromEntries(
      Object.entries(value.functions).filter((e): e is [string, string] => typeof e[1] === "string"),
    );
  }
  return locale;
}

/** A library item, or null when it is not an object with a name. */
export function readSkill(value: unknown): LibrarySkill | null {
  if (!isRecord(value) || typeof value.name !== "string" || value.name === "") return null;
  const installedAgents: Record<string, boolean> = {};
  if (isRecord(value.installedAgents)) {
    for (const [agent, on] of Object.entries(value.installedAgents)) if (on === true) installedAgents[agent] = true;
  }
  const locales: Record<string, SkillLocale> = {};
  if (isRecord(value.locales)) {
    for (const [language, entry] of Object.entries(value.locales)) {
      const locale = readLocale(entry);
      if (locale) locales[language] = locale;
    }
  }
  const functions = Array.isArray(value.functions)
    ? value.functions
        .filter(isRecord)
        .filter((f) => typeof f.name === "string")
        .map((f) => ({ name: f.name as string, description: text(f.description) ?? "" }))
    : [];
  const compatible = texts(value.compatibleAgents);
  return {
    name: value.name,
    description: text(value.description) ?? "",
    version: text(value.version),
    author: text(value.author),
    emoji: text(value.emoji),
    category: text(value.category),
    audit: text(value.audit),
    permissions: texts(value.permissions),
    functions,
    environments: texts(value.environments),
    installCount: typeof value.installCount === "number" && Number.isFinite(value.installCount) ? value.installCount : 0,
    featured: value.featured === true,
    installed: value.installed === true,
    installedAgents,
    compatibleAgents: Array.isArray(value.compatibleAgents) ? compatible : ["builtin"],
    skillType: text(value.skillType),
    visibility: text(value.visibility),
    isDefault: value.isDefault === true,
    locales,
  };
}

export interface SkillsContext {
  serverUrl: string;
  /** "" when nobody is logged in: no token is sent. */
  token: string;
  fetchText?: FetchText;
}

export type LibraryRead = { ok: true; skills: LibrarySkill[] } | { ok: false; kind: FailureKind; error: string };

/** The library; items that are not skills are left out. `skills` of another type is a failure. */
export async function fetchLibrary(ctx: SkillsContext): Promise<LibraryRead> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: "/api/skill-library",
    token: ctx.token || undefined,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return result;
  const answer = result.data;
  if (!isRecord(answer) || (answer.skills !== undefined && !Array.isArray(answer.skills))) {
    return { ok: false, kind: "format", error: describeBody(JSON.stringify(answer) ?? "") };
  }
  const items = Array.isArray(answer.skills) ? answer.skills : [];
  return { ok: true, skills: items.map(readSkill).filter((s): s is LibrarySkill => s !== null) };
}

export type SkillChange = { ok: true } | { ok: false; kind: FailureKind; error: string };

async function change(ctx: SkillsContext, path: string, skillName: string): Promise<SkillChange> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path,
    body: { skillName, agentType: "builtin" },
    token: ctx.token || undefined,
    fetchText: ctx.fetchText,
  });
  return result.ok ? { ok: true } : result;
}

export function installSkill(ctx: SkillsContext, skillName: string): Promise<SkillChange> {
  return change(ctx, "/api/skill-library/install", skillName);
}

export function uninstallSkill(ctx: SkillsContext, skillName: string): Promise<SkillChange> {
  return change(ctx, "/api/skill-library/uninstall", skillName);
}

// --- adding skills ---

export interface HttpSkillForm {
  name: string;
  description: string;
  endpointUrl: string;
  functionName: string;
  functionDescription: string;
}

export type HttpSkillProblem = "required" | "name";

const SKILL_NAME = /^[a-z0-9-]+$/;

/** The first failed check of the HTTP skill form. The name is checked as typed. */
export function checkHttpSkill(form: HttpSkillForm): HttpSkillProblem | null {
  if (form.name.trim() === "" || form.endpointUrl.trim() === "" || form.functionName.trim() === "") return "required";
  if (!SKILL_NAME.test(form.name)) return "name";
  return null;
}

export function httpSkillBody(form: HttpSkillForm) {
  const functionName = form.functionName.trim();
  return {
    name: form.name.trim(),
    description: form.description.trim(),
    endpointUrl: form.endpointUrl.trim(),
    functions: [
      {
        name: functionName,
        description: form.functionDescription.trim() || functionName,
        parameters: {
          type: "object",
          properties: { input: { type: "string", description: "Input for the function" } },
          required: ["input"],
        },
      },
    ],
  };
}

/**
 * Adds a skill. The platform gives no success shape here, only its refusal
 * (an answer with `error`): any other answer is a success, `{"skill": ...}`
 * as well as `{"ok": true}`.
 */
async function add(ctx: SkillsContext, path: string, body: unknown): Promise<ActionResult> {
  const result = await platformCall({ serverUrl: ctx.serverUrl, method: "POST", path, body, token: ctx.token || undefined, fetchText: ctx.fetchText });
  if (!result.ok) return result;
  const answer = isRecord(result.data) ? result.data : {};
  if (answer.error !== undefined && answer.error !== null) {
    return { ok: false, kind: "server", error: typeof answer.error === "string" ? answer.error : "" };
  }
  return { ok: true, data: answer };
}

export function registerHttpSkill(ctx: SkillsContext, form: HttpSkillForm): Promise<ActionResult> {
  return add(ctx, "/skills/register", httpSkillBody(form));
}

export function uploadSkillMd(ctx: SkillsContext, content: string): Promise<ActionResult> {
  return add(ctx, "/skills/md/upload", { content });
}

/** The largest SKILL.md file the import reads. */
export const SKILL_MD_MAX_BYTES = 1024 * 1024;

export interface GeneratedSkill {
  parsed: { emoji?: string; name?: string; description?: string };
  content: string;
}

export type GenerateResult = { ok: true; skill: GeneratedSkill } | { ok: false; kind: FailureKind; error: string };

/** A model writes the SKILL.md: minutes, not seconds. */
export const GENERATE_TIMEOUT_MS = 5 * 60_000;

/**
 * The platform's AI writes a SKILL.md; an answer without a text `content` is a
 * failure. Nothing is stored by it (the import is a call of its own), so a
 * time-out is only that.
 */
export async function generateSkillMd(ctx: SkillsContext, description: string): Promise<GenerateResult> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path: "/skills/md/generate",
    body: { description },
    token: ctx.token || undefined,
    timeoutMs: GENERATE_TIMEOUT_MS,
    changes: false,
    fetchText: ctx.fetchText,
  });
  if (!result.ok) return result;
  const answer = result.data;
  if (!isRecord(answer) || typeof answer.content !== "string" || answer.content.trim() === "") {
    return { ok: false, kind: "format", error: describeBody(JSON.stringify(answer) ?? "") };
  }
  const parsed = isRecord(answer.parsed) ? answer.parsed : {};
  return {
    ok: true,
    skill: {
      parsed: { emoji: text(parsed.emoji), name: text(parsed.name), description: text(parsed.description) },
      content: answer.content,
    },
  };
}
