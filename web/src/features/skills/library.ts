// The skill library's rules, free of React: shown texts in the page's
// language, filtering and grouping, the trust and permission tables, and what
// an install or uninstall changes in the list.

import type { TranslationKey } from "../../i18n";
import type { LibrarySkill } from "../../platform_api/skill_library";

export const CATEGORIES = [
  { key: "all", label: "All", icon: "📦" },
  { key: "tools", label: "Tools", icon: "🛠️" },
  { key: "knowledge", label: "Knowledge", icon: "📚" },
  { key: "productivity", label: "Productivity", icon: "⚡" },
  { key: "finance", label: "Finance", icon: "💰" },
  { key: "creative", label: "Creative", icon: "🎨" },
] as const;

export type TrustLevel = "platform" | "ecosystem" | "unreviewed";

export const TRUST: Record<TrustLevel, { badge: string; label: TranslationKey; description: TranslationKey; colour: string }> = {
  platform: {
    badge: "Official",
    label: "skillDetail.auditOfficial",
    description: "skillDetail.auditOfficialDesc",
    colour: "#22c55e",
  },
  ecosystem: {
    badge: "Reviewed",
    label: "skillDetail.auditReviewed",
    description: "skillDetail.auditReviewedDesc",
    colour: "#eab308",
  },
  unreviewed: {
    badge: "Unreviewed",
    label: "skillDetail.auditUnreviewed",
    description: "skillDetail.auditUnreviewedDesc",
    colour: "#9ca3af",
  },
};

export function trustLevel(skill: LibrarySkill): TrustLevel {
  return skill.audit === "platform" || skill.audit === "ecosystem" ? skill.audit : "unreviewed";
}

export const PERMISSIONS: Record<string, { label: TranslationKey; description: TranslationKey }> = {
  network: { label: "skillDetail.permNetwork", description: "skillDetail.permNetworkDesc" },
  filesystem: { label: "skillDetail.permFilesystem", description: "skillDetail.permFilesystemDesc" },
  browser: { label: "skillDetail.permBrowser", description: "skillDetail.permBrowserDesc" },
  exec: { label: "skillDetail.permExec", description: "skillDetail.permExecDesc" },
  system: { label: "skillDetail.permSystem", description: "skillDetail.permSystemDesc" },
  contacts: { label: "skillDetail.permContacts", description: "skillDetail.permContactsDesc" },
  location: { label: "skillDetail.permLocation", description: "skillDetail.permLocationDesc" },
  camera: { label: "skillDetail.permCamera", description: "skillDetail.permCameraDesc" },
};

const ENVIRONMENTS: Record<string, string> = { cloud: "Cloud", desktop: "Desktop", mobile: "Mobile" };

export function environmentLabel(key: string): string {
  return ENVIRONMENTS[key] ?? key;
}

/** Permissions asked about before an install. */
const RISKY = new Set(["filesystem", "exec", "system", "browser"]);

export function riskyPermissions(skill: LibrarySkill): string[] {
  return skill.permissions.filter((p) => RISKY.has(p));
}

/** The question before installing a skill with risky permissions. */
export function installQuestion(skill: LibrarySkill, risky: string[]): string {
  return `"${skill.name}" requires the following permissions:\n\n${risky.join(", ")}\n\nDo you want to install it?`;
}

// --- texts in the page's language ---

export function shownName(skill: LibrarySkill, locale: string): string {
  return skill.locales[locale]?.displayName || skill.name;
}

export function shownDescription(skill: LibrarySkill, locale: string): string {
  return skill.locales[locale]?.description || skill.description;
}

export function shownFunctionDescription(skill: LibrarySkill, locale: string, fn: { name: string; description: string }): string {
  return skill.locales[locale]?.functions?.[fn.name] || fn.description;
}

// --- filtering and grouping ---

export function categoryOf(skill: LibrarySkill): string {
  return skill.category || "general";
}

/** "tools" -> "Tools": a group's heading. */
export function groupTitle(category: string): string {
  return category.charAt(0).toUpperCase() + category.slice(1);
}

export function groupIcon(category: string): string {
  return CATEGORIES.find((c) => c.key === category)?.icon ?? "📦";
}

/**
 * A search matches the name or description, or a display name or description
 * in any language, so a word of the Chinese name finds the skill while the
 * page is in English. Case is ignored; the search text is not trimmed.
 */
export function matchesSearch(skill: LibrarySkill, search: string): boolean {
  if (search.trim() === "") return true;
  const needle = search.toLowerCase();
  const has = (text: string | undefined) => text !== undefined && text.toLowerCase().includes(needle);
  if (has(skill.name) || has(skill.description)) return true;
  return Object.values(skill.locales).some((l) => has(l.displayName) || has(l.description));
}

export interface SkillGroup {
  /** null when the list is not grouped (a category is chosen). */
  category: string | null;
  skills: LibrarySkill[];
}

export function groupSkills(skills: LibrarySkill[], category: string, search: string): SkillGroup[] {
  const kept = skills.filter((s) => (category === "all" || s.category === category) && matchesSearch(s, search));
  if (kept.length === 0) return [];
  if (category !== "all") return [{ category: null, skills: kept }];
  const groups = new Map<string, LibrarySkill[]>();
  for (const skill of kept) {
    const key = categoryOf(skill);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = []));
    group.push(skill);
  }
  return [...groups].map(([key, list]) => ({ category: key, skills: list }));
}

export function featuredSkills(skills: LibrarySkill[]): LibrarySkill[] {
  return skills.filter((s) => s.featured);
}

// --- installed state ---

/** Agent types the card names: the local Python agent is left out. */
export function agentsShown(agents: string[]): string[] {
  return agents.filter((a) => a !== "pelmo");
}

export function installedAgentTypes(skill: LibrarySkill): string[] {
  return Object.keys(skill.installedAgents).filter((a) => skill.installedAgents[a]);
}

/** Installed for some agent that the card counts (not the local Python agent). */
export function isInstalledShown(skill: LibrarySkill): boolean {
  return agentsShown(installedAgentTypes(skill)).length > 0;
}

/** A default skill that comes with the assistant and is public cannot be uninstalled. */
export function isBundled(skill: LibrarySkill): boolean {
  return skill.isDefault && (skill.visibility === undefined || skill.visibility === "public");
}

export function withInstalled(skills: LibrarySkill[], name: string): LibrarySkill[] {
  return skills.map((s) =>
    s.name === name ? { ...s, installed: true, installedAgents: { ...s.installedAgents, builtin: true } } : s,
  );
}

export function withUninstalled(skills: LibrarySkill[], name: string): LibrarySkill[] {
  return skills.map((s) => {
    if (s.name !== name) return s;
    const installedAgents = { ...s.installedAgents };
    delete installedAgents.builtin;
    return { ...s, installedAgents, installed: Object.values(installedAgents).some(Boolean) };
  });
}

/** Puts one skill's entry back as it was (after a refused change). */
export function withEntry(skills: LibrarySkill[], entry: LibrarySkill): LibrarySkill[] {
  return skills.map((s) => (s.name === entry.name ? entry : s));
}

/** The skills named "members only" on their cards. */
export const MEMBER_SKILLS = new Set(["proactive", "public-link"]);
