// What a view shows for a failed platform call: the platform's own text when
// it refused, else the page's text for the kind of failure.

import type { Translate, TranslationKey } from "../i18n";
import type { FailureKind } from "../platform_api/client";
import { shownError } from "./account_flows";

export function failureText(t: Translate, failure: { kind: FailureKind; error: string }, fallback: string): string {
  const shown = shownError(failure, fallback);
  return "text" in shown ? shown.text : t(shown.key, shown.values);
}

// The agent clients' own failure texts (English, as the clients write them
// and the phone bridges send them on) and their keys, so that the page shows
// them in the user's language.
const AGENT_FAILURES: ReadonlyMap<string, TranslationKey> = new Map<string, TranslationKey>([
  ["Another message was sent in this conversation", "errors.replySuperseded"],
  ["The gateway stopped answering", "errors.gatewayIdle"],
  ["Pelmo ended the stream without a reply", "errors.pelmoNoReply"],
  [
    "Device not yet paired. Please approve this device in the OpenClaw Control UI or Telegram bot, then retry.",
    "errors.notPaired",
  ],
]);

/** An agent client's failure text in the user's language; other texts as they are. */
export function agentFailureText(t: Translate, text: string): string {
  const key = AGENT_FAILURES.get(text);
  return key ? t(key) : text;
}

const ERROR_PREFIX = "Error: ";
// How a lost connection ends the reply in progress (with the native side's reason, when it gave one).
const DISCONNECTED = /^Disconnected from the server(?: \(.*\))?$/s;

/**
 * A failed reply's line ("Error: " and the failure, as the session keeps it)
 * as the chat shows it: in the user's language, in the app's voice.
 */
export function failureLineText(t: Translate, content: string): string {
  const failure = content.startsWith(ERROR_PREFIX) ? content.slice(ERROR_PREFIX.length) : content;
  if (DISCONNECTED.test(failure)) return t("chat.connectionLost");
  return t("chat.replyFailed", { detail: agentFailureText(t, failure) });
}
