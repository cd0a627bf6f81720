// The OpenClaw gateway protocol as the page speaks it: frames, the connect
// request with its device proof, session-key matching, and the message text
// that carries attachments. Shared by the gateway client and the phone bridge.

import type { ChatAttachmentRef } from "./chat_client";
import { publicKeyText, signatureText, type DeviceIdentity } from "./device_identity";

export const PROTOCOL_VERSION = 3;
export const CLIENT = { id: "gateway-client", platform: "desktop", mode: "backend", version: "0.1.0" } as const;
export const ROLE = "operator";
export const SCOPES = ["operator.admin", "operator.write"] as const;

export interface GatewayError {
  code?: string;
  message?: string;
  details?: unknown;
}

export type GatewayFrame =
  | { kind: "res"; id: string; ok: boolean; payload: Record<string, unknown>; error: GatewayError }
  | { kind: "event"; event: string; payload: Record<string, unknown> };

function record(value: unknown): Record<string, unknown> | null {
  return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

/** A frame the clients act on, or null (not JSON, not an object, another type). */
export function parseFrame(text: unknown): GatewayFrame | null {
  if (typeof text !== "string") return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  const frame = record(value);
  if (!frame) return null;
  if (frame.type === "res") {
    if (typeof frame.id !== "string") return null;
    const error = record(frame.error) ?? {};
    return {
      kind: "res",
      id: frame.id,
      ok: frame.ok === true,
      payload: record(frame.payload) ?? {},
      error: {
        code: typeof error.code === "string" ? error.code : undefined,
        message: typeof error.message === "string" ? error.message : undefined,
        details: error.details,
      },
    };
  }
  if ((frame.type === "event" || frame.type === undefined) && typeof frame.event === "string") {
    return { kind: "event", event: frame.event, payload: record(frame.payload) ?? {} };
  }
  return null;
}

/** Trailing "/" removed, then http:// made ws:// and https:// made wss://. */
export function toWebSocketUrl(url: string): string {
  const trimmed = url.replace(/\/+$/, "");
  if (trimmed.startsWith("http://")) return "ws://" + trimmed.slice(7);
  if (trimmed.startsWith("https://")) return "wss://" + trimmed.slice(8);
  return trimmed;
}

export function requestFrame(id: string, method: string, params: unknown): string {
  return JSON.stringify({ type: "req", id, method, params });
}

export interface DeviceProof {
  id: string;
  publicKey: string;
  signature: string;
  signedAt: number;
  nonce?: string;
}

/**
 * The params of "connect". The device proof signs the token as well: a
 * gateway with token auth checks the proof against the text with its token.
 */
export function connectParams(token: string, device?: DeviceProof): Record<string, unknown> {
  const params: Record<string, unknown> = {
    minProtocol: PROTOCOL_VERSION,
    maxProtocol: PROTOCOL_VERSION,
    role: ROLE,
    scopes: [...SCOPES],
    auth: token ? { token } : {},
    client: { ...CLIENT },
  };
  if (device) params.device = device;
  return params;
}

export async function deviceProof(
  identity: DeviceIdentity,
  token: string,
  nonce: string | null,
  sign: (identity: DeviceIdentity, text: string) => Promise<string>,
  signedAt: number = Date.now(),
): Promise<DeviceProof> {
  const text = signatureText({
    deviceId: identity.deviceId,
    clientId: CLIENT.id,
    clientMode: CLIENT.mode,
    role: ROLE,
    scopes: SCOPES,
    signedAtMs: signedAt,
    token,
    nonce,
  });
  const proof: DeviceProof = {
    id: identity.deviceId,
    publicKey: publicKeyText(identity),
    signature: await sign(identity, text),
    signedAt,
  };
  if (nonce) proof.nonce = nonce;
  return proof;
}

const MAIN_AGENT_PREFIX = "agent:main:";

/**
 * The form a session key is registered under: the gateway keeps its sessions
 * under lower-case keys and names them so in its events.
 */
export function sessionKeyId(key: string): string {
  return key.toLowerCase();
}

/**
 * The registered key (a `sessionKeyId`) a session key of an event belongs to:
 * the key itself, else the key without the gateway's "agent:main:" prefix;
 * null for none.
 */
export function matchSessionKey(key: unknown, registered: (key: string) => boolean): string | null {
  if (typeof key !== "string" || key === "") return null;
  const id = sessionKeyId(key);
  if (registered(id)) return id;
  if (id.startsWith(MAIN_AGENT_PREFIX)) {
    const bare = id.slice(MAIN_AGENT_PREFIX.length);
    if (registered(bare)) return bare;
  }
  return null;
}

/** The concatenated text parts of a chat event's `message.content`, or null without a list. */
export function messageText(payload: Record<string, unknown>): string | null {
  const message = record(payload.message);
  if (!message || !Array.isArray(message.content)) return null;
  let text = "";
  for (const part of message.content) {
    const p = record(part);
    if (p && p.type === "text" && typeof p.text === "string") text += p.text;
  }
  return text;
}

function kilobytes(size: unknown): string {
  const n = typeof size === "number" && Number.isFinite(size) ? size : 0;
  return (n / 1024).toFixed(1);
}

/**
 * The message the agent gets: one block per attachment, an empty line, then
 * the text. `address` gives each attachment's address.
 */
export function messageWithAttachments(
  text: string,
  attachments: readonly ChatAttachmentRef[] | undefined,
  address: (attachment: ChatAttachmentRef) => string = (a) => a.url,
): string {
  if (!attachments || attachments.length === 0) return text;
  const blocks = attachments.map((a) => {
    const mime = typeof a.mimeType === "string" ? a.mimeType : "";
    const head = mime.startsWith("image/")
      ? `[用户发送了图片: ${a.name} (${kilobytes(a.size)}KB)]`
      : `[用户发送了文件: ${a.name} (${kilobytes(a.size)}KB, ${mime})]`;
    return `${head}\n${address(a)}`;
  });
  return `${blocks.join("\n")}\n\n${text}`;
}

const OVERFLOW_MARKS = ["context overflow", "prompt too large", "entity too large", "payload too large"];

export function isContextOverflow(message: string): boolean {
  const lower = message.toLowerCase();
  return OVERFLOW_MARKS.some((mark) => lower.includes(mark));
}

/** A fresh random UUID. */
export function newUuid(): string {
  return globalThis.crypto.randomUUID();
}
