// The platform's changelog API: which version notes to show, and what the user
// did with them.

import { platformCall, type FetchText } from "./client";
import { flag, list, optional, readAnswer, record, text } from "./shape";

export type ChangelogItem = string | { title: string; detail?: string };

export interface VersionEntry {
  version: string;
  force_update: boolean;
  changelog?: { zh?: ChangelogItem[]; en?: ChangelogItem[] };
  mohuan_message?: { zh?: string; en?: string };
}

export interface ChangelogResponse {
  versions: VersionEntry[];
  should_show_pre: boolean;
  should_show_post: boolean;
  latest_version?: string;
}

export type ChangelogMode = "pre" | "post";
export type ChangelogAction = "triggered_update" | "dismissed" | "clicked_detail";

function readItem(value: unknown, path: string): ChangelogItem {
  if (typeof value === "string") return value;
  const item = record(value, path);
  const detail = optional(item.detail, `${path}.detail`, text);
  return detail === undefined ? { title: text(item.title, `${path}.title`) } : { title: text(item.title, `${path}.title`), detail };
}

/** A {zh, en} pair; either may be absent. */
function readLocalized<T>(value: unknown, path: string, read: (value: unknown, path: string) => T): { zh?: T; en?: T } {
  const pair = record(value, path);
  const out: { zh?: T; en?: T } = {};
  const zh = optional(pair.zh, `${path}.zh`, read);
  const en = optional(pair.en, `${path}.en`, read);
  if (zh !== undefined) out.zh = zh;
  if (en !== undefined) out.en = en;
  return out;
}

function readItems(value: unknown, path: string): ChangelogItem[] {
  return list(value, path).map((item, i) => readItem(item, `${path}[${i}]`));
}

function readEntry(value: unknown, path: string): VersionEntry {
  const entry = record(value, path);
  const out: VersionEntry = {
    version: text(entry.version, `${path}.version`),
    force_update: optional(entry.force_update, `${path}.force_update`, flag) ?? false,
  };
  const changelog = optional(entry.changelog, `${path}.changelog`, (v, p) => readLocalized(v, p, readItems));
  if (changelog) out.changelog = changelog;
  const quote = optional(entry.mohuan_message, `${path}.mohuan_message`, (v, p) => readLocalized(v, p, text));
  if (quote) out.mohuan_message = quote;
  return out;
}

/** The changelog answer with every field the page uses checked; throws `WrongShape`. */
export function readChangelog(answer: unknown): ChangelogResponse {
  const a = record(answer, "the answer");
  const out: ChangelogResponse = {
    versions: list(a.versions, "versions").map((entry, i) => readEntry(entry, `versions[${i}]`)),
    should_show_pre: optional(a.should_show_pre, "should_show_pre", flag) ?? false,
    should_show_post: optional(a.should_show_post, "should_show_post", flag) ?? false,
  };
  const latest = optional(a.latest_version, "latest_version", text);
  if (latest !== undefined) out.latest_version = latest;
  return out;
}

/** The changelog answer, or null after logging why there is none. */
export async function fetchChangelog(
  serverUrl: string,
  token: string,
  currentVersion: string,
  fetchText?: FetchText,
): Promise<ChangelogResponse | null> {
  const result = await platformCall<unknown>({
    serverUrl,
    method: "GET",
    path: "/api/changelog",
    query: { platform: "desktop", since: currentVersion },
    token,
    fetchText,
  });
  if (!result.ok) {
    console.error("[Changelog] fetch error:", result.error);
    return null;
  }
  return readAnswer("[Changelog] fetch error:", result.data, readChangelog);
}

export interface AckRequest {
  serverUrl: string;
  token: string;
  version: string;
  mode: ChangelogMode;
  action?: ChangelogAction;
  fetchText?: FetchText;
}

/** True when the platform took the acknowledgement; nothing is sent without a token. */
export async function ackChangelog(request: AckRequest): Promise<boolean> {
  if (!request.token) return false;
  const body: Record<string, string> = { version: request.version, platform: "desktop", mode: request.mode };
  if (request.action) body.action = request.action;
  const result = await platformCall({
    serverUrl: request.serverUrl,
    method: "POST",
    path: "/api/changelog/ack",
    body,
    token: request.token,
    fetchText: request.fetchText,
  });
  if (!result.ok) {
    console.error("[Changelog] ack error:", result.error);
    return false;
  }
  return true;
}
