// What a view shows for a failed platform call: the platform's own text when
// it refused, else the page's text for the kind of failure.

import type { Translate } from "../i18n";
import type { FailureKind } from "../platform/client";
import { shownError } from "./account_flows";

export function failureText(t: Translate, failure: { kind: FailureKind; error: string }, fallback: string): string {
  const shown = shownError(failure, fallback);
  return "text" in shown ? shown.text : t(shown.key, shown.values);
}
