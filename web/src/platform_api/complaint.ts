// Reports of illegal or harmful content to the platform's safety desk.

import { platformAction, type FailureKind, type FetchText } from "./client";
import { pageFetchText } from "./page_fetch";

/** The longest description, in characters. */
export const COMPLAINT_MAX = 2000;

/** The text as the form keeps it: at most 2,000 characters, never half an emoji. */
export function limitComplaint(text: string): string {
  const chars = Array.from(text);
  return chars.length > COMPLAINT_MAX ? chars.slice(0, COMPLAINT_MAX).join("") : text;
}

/** Characters as the counter shows them (an emoji counts once). */
export function complaintLength(text: string): number {
  return Array.from(text).length;
}

// Blanks and "@" are not allowed around the one "@"; a dot must follow it.
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidEmail(text: string): boolean {
  return EMAIL.test(text);
}

export type ComplaintProblem = "description" | "email" | "login";

/** The first failed check before sending, in the form's order. */
export function checkComplaint(description: string, email: string, token: string): ComplaintProblem | null {
  if (description.trim() === "") return "description";
  const mail = email.trim();
  if (mail !== "" && !isValidEmail(mail)) return "email";
  if (!token) return "login";
  return null;
}

export function complaintBody(description: string, email: string): Record<string, string> {
  const body: Record<string, string> = { description: description.trim() };
  if (email.trim() !== "") body.reporter_email = email.trim();
  return body;
}

export type ComplaintResult =
  | { ok: true; message: string }
  | { ok: false; kind: FailureKind; error: string };

export interface ComplaintContext {
  serverUrl: string;
  token: string;
  fetchText?: FetchText;
}

/** Sends the report. Success only on {"ok": true}; `message` may be "". */
export async function sendComplaint(
  ctx: ComplaintContext,
  description: string,
  email: string,
): Promise<ComplaintResult> {
  const result = await platformAction({
    serverUrl: ctx.serverUrl,
    method: "POST",
    path: "/api/safety/complaint",
    body: complaintBody(description, email),
    token: ctx.token,
    fetchText: ctx.fetchText ?? pageFetchText(),
  });
  if (!result.ok) return result;
  const message = typeof result.data.message === "string" ? result.data.message : "";
  return { ok: true, message };
}
