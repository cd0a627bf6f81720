// Whether the assistant's answers are personalised: the platform keeps the
// switch per user; the settings panel reads it when it opens and writes it at
// once when the user flips it.

import { isRecord } from "../lib/values";
import { platformAction, platformCall, type FailureKind, type FetchText } from "./client";
import { pageFetchText } from "./page_fetch";
import { logNoData } from "./shape";

const PATH = "/api/user/settings/personalization";

export interface PersonalizationContext {
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/** The platform's switch, or null when it cannot be read (any failure). */
export async function readPersonalization(ctx: PersonalizationContext): Promise<boolean | null> {
  const result = await platformCall({
    serverUrl: ctx.serverUrl,
    method: "GET",
    path: PATH,
    token: ctx.token,
    fetchText: ctx.fetchText ?? pageFetchText(),
  });
  if (!result.ok) return null;
  const { ok, enabled } = isRecord(result.data) ? result.data : { ok: undefined, enabled: undefined };
  if (ok === true && typeof enabled === "boolean") return enabled;
  logNoData("[Settings]", "personalization switch");
  return null;
}

export type WriteResult = { ok: true } | { ok: false; kind: FailureKind; error: string };

/**
 * Writes the switch. Only an answer {"ok": true} is a success; any other
 * answer fails with its `error`, else "failed".
 */
export async function writePersonalization(ctx: PersonalizationContext, enabled: boolean): Promise<WriteResult> {
  const result = await platformAction({
    serverUrl: ctx.serverUrl,
    method: "PUT",
    path: PATH,
    body: { enabled },
    token: ctx.token,
    fetchText: ctx.fetchText ?? pageFetchText(),
  });
  if (result.ok) return { ok: true };
  return result.kind === "server" && result.error === "" ? { ...result, error: "failed" } : result;
}
