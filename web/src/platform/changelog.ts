// The platform's changelog API: which version notes to show, and what the user
// did with them.

import { isRecord } from "../lib/storage";
import { platformCall, type FetchText } from "./client";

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

function isResponse(v: unknown): v is ChangelogResponse {
  return isRecord(v) && Array.isArray(v.versions);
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
  if (!isResponse(result.data)) {
    console.error("[Changelog] fetch error:", "the answer holds no versions");
    return null;
  }
  return result.data;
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
