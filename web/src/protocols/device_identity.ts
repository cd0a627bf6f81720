// The page's permanent Ed25519 device key pair, with which the gateway clients
// prove the desktop's identity to an OpenClaw gateway. WebCrypto signs where
// the engine offers Ed25519 (Chromium, WebKitGTK, node); elsewhere a small
// audited library, loaded only then.

import { pageStorage, readJson, writeJson, type KeyValueStorage } from "../lib/storage";
import { errorMessage, isRecord } from "../lib/values";

export const DEVICE_IDENTITY_KEY = "device-identity-v1";

export interface DeviceIdentity {
  /** Hex SHA-256 of the raw public key. */
  deviceId: string;
  publicKey: Uint8Array;
  /** The 32-byte seed followed by the 32-byte public key. */
  secretKey: Uint8Array;
  createdAt: number;
}

// --- base64url ---

export function base64UrlEncode(bytes: Uint8Array): string {
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/** Throws on text that is not base64url. */
export function base64UrlDecode(text: string): Uint8Array {
  let b64 = text.replace(/-/g, "+").replace(/_/g, "/");
  while (b64.length % 4 !== 0) b64 += "=";
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function hex(bytes: ArrayBuffer | Uint8Array): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function deviceIdOf(publicKey: Uint8Array): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", publicKey as BufferSource));
}

export function publicKeyText(identity: DeviceIdentity): string {
  return base64UrlEncode(identity.publicKey);
}

// --- the signed text ---

export interface SignedFields {
  deviceId: string;
  clientId: string;
  clientMode: string;
  role: string;
  scopes: readonly string[];
  signedAtMs: number;
  /** The gateway token the proof travels with ("" without one). */
  token?: string;
  nonce?: string | null;
}

/**
 * "v2" with a nonce, "v1" without: version, device, client id, client mode,
 * role, scopes joined by ",", the time, the token field, and for v2 the nonce,
 * joined by "|".
 */
export function signatureText(fields: SignedFields): string {
  const v2 = typeof fields.nonce === "string" && fields.nonce !== "";
  const parts = [
    v2 ? "v2" : "v1",
    fields.deviceId,
    fields.clientId,
    fields.clientMode,
    fields.role,
    fields.scopes.join(","),
    String(fields.signedAtMs),
    fields.token ?? "",
  ];
  if (v2) parts.push(fields.nonce as string);
  return parts.join("|");
}

// --- Ed25519 ---

/** What signs: WebCrypto, or the library where the engine lacks Ed25519. */
export interface Ed25519Engine {
  /** A new seed and its public key. */
  generate(): Promise<{ seed: Uint8Array; publicKey: Uint8Array }>;
  sign(seed: Uint8Array, message: Uint8Array): Promise<Uint8Array>;
  verify(publicKey: Uint8Array, signature: Uint8Array, message: Uint8Array): Promise<boolean>;
}

// PKCS #8 wrapping of an Ed25519 seed (RFC 8410): this prefix, then the 32 bytes.
const PKCS8_PREFIX = new Uint8Array([
  0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20,
]);

function pkcs8Of(seed: Uint8Array): Uint8Array {
  const out = new Uint8Array(PKCS8_PREFIX.length + 32);
  out.set(PKCS8_PREFIX);
  out.set(seed, PKCS8_PREFIX.length);
  return out;
}

export const libraryEd25519: Ed25519Engine = {
  async generate() {
    const ed = await import("@noble/ed25519");
    const seed = crypto.getRandomValues(new Uint8Array(32));
    return { seed, publicKey: await ed.getPublicKeyAsync(seed) };
  },
  async sign(seed, message) {
    const ed = await import("@noble/ed25519");
    return ed.signAsync(message, seed);
  },
  async verify(publicKey, signature, message) {
    const ed = await import("@noble/ed25519");
    return ed.verifyAsync(signature, message, publicKey);
  },
};

const webCryptoOnly: Ed25519Engine = {
  async generate() {
    const pair = (await crypto.subtle.generateKey({ name: "Ed25519" }, true, ["sign", "verify"])) as CryptoKeyPair;
    const pkcs8 = new Uint8Array(await crypto.subtle.exportKey("pkcs8", pair.privateKey));
    const publicKey = new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
    return { seed: pkcs8.slice(pkcs8.length - 32), publicKey };
  },
  async sign(seed, message) {
    const key = await crypto.subtle.importKey("pkcs8", pkcs8Of(seed) as BufferSource, { name: "Ed25519" }, false, ["sign"]);
    return new Uint8Array(await crypto.subtle.sign({ name: "Ed25519" }, key, message as BufferSource));
  },
  async verify(publicKey, signature, message) {
    const key = await crypto.subtle.importKey("raw", publicKey as BufferSource, { name: "Ed25519" }, false, ["verify"]);
    return crypto.subtle.verify({ name: "Ed25519" }, key, signature as BufferSource, message as BufferSource);
  },
};

function refused(what: string, error: unknown): void {
  const name = error instanceof Error || error instanceof DOMException ? `${error.name}: ` : "";
  console.warn(`[DeviceIdentity] WebCrypto refused to ${what} (${name}${errorMessage(error)}); the library does it`);
}

/** `first`, and `second` with the same arguments when `first` is refused. */
function orElse<A extends unknown[], R>(
  what: string,
  first: (...args: A) => Promise<R>,
  second: (...args: A) => Promise<R>,
): (...args: A) => Promise<R> {
  return (...args) =>
    first(...args).catch((e: unknown) => {
      refused(what, e);
      return second(...args);
    });
}

/**
 * WebCrypto, and the library for a call it refuses: the web view's WebCrypto
 * has been seen to fail a call now and then ("OperationError") on a loaded
 * machine, and both make the same keys and (deterministic) signatures.
 */
export const webCryptoEd25519: Ed25519Engine = {
  generate: orElse("make a key", webCryptoOnly.generate, libraryEd25519.generate),
  sign: orElse("sign", webCryptoOnly.sign, libraryEd25519.sign),
  verify: orElse("verify", webCryptoOnly.verify, libraryEd25519.verify),
};

let chosen: Promise<Ed25519Engine> | null = null;

/** WebCrypto when it can make an Ed25519 key here, else the library. */
export function ed25519Engine(): Promise<Ed25519Engine> {
  chosen ??= crypto.subtle
    .generateKey({ name: "Ed25519" }, false, ["sign", "verify"])
    .then(
      () => webCryptoEd25519,
      () => libraryEd25519,
    );
  return chosen;
}

// --- load or create ---

const PROBE = new TextEncoder().encode("device-identity-check");

/** The stored identity when it is whole and its seed makes its public key; else null. */
async function storedIdentity(storage: KeyValueStorage, engine: Ed25519Engine): Promise<DeviceIdentity | null> {
  const read = readJson(storage, DEVICE_IDENTITY_KEY);
  if (read.kind !== "ok" || !isRecord(read.value)) return null;
  const { publicKeyRaw, secretKey, createdAtMs } = read.value;
  if (typeof publicKeyRaw !== "string" || publicKeyRaw === "") return null;
  if (typeof secretKey !== "string" || secretKey === "") return null;
  const publicKey = base64UrlDecode(publicKeyRaw);
  const secret = base64UrlDecode(secretKey);
  if (publicKey.length !== 32 || secret.length !== 64) return null;
  // A seed that signs for another key would only ever be refused by a gateway.
  const seed = secret.slice(0, 32);
  const signature = await engine.sign(seed, PROBE);
  if (!(await engine.verify(publicKey, signature, PROBE))) return null;
  return {
    deviceId: await deviceIdOf(publicKey),
    publicKey,
    secretKey: secret,
    createdAt: typeof createdAtMs === "number" && Number.isFinite(createdAtMs) ? createdAtMs : Date.now(),
  };
}

async function newIdentity(storage: KeyValueStorage, engine: Ed25519Engine): Promise<DeviceIdentity> {
  const { seed, publicKey } = await engine.generate();
  const secretKey = new Uint8Array(64);
  secretKey.set(seed);
  secretKey.set(publicKey, 32);
  const identity = { deviceId: await deviceIdOf(publicKey), publicKey, secretKey, createdAt: Date.now() };
  writeJson(storage, DEVICE_IDENTITY_KEY, {
    publicKeyRaw: base64UrlEncode(publicKey),
    secretKey: base64UrlEncode(secretKey),
    createdAtMs: identity.createdAt,
  });
  console.info(`[DeviceIdentity] Generated new desktop device: ${identity.deviceId}`);
  return identity;
}

/** The stored identity, or a new one (stored) when there is none or it cannot be used. */
export async function loadOrCreateDeviceIdentity(
  storage: KeyValueStorage = pageStorage(),
  engine?: Ed25519Engine,
): Promise<DeviceIdentity> {
  const ed = engine ?? (await ed25519Engine());
  try {
    const stored = await storedIdentity(storage, ed);
    if (stored) return stored;
  } catch {
    // Undecodable or unusable: a new identity below.
  }
  return newIdentity(storage, ed);
}

// One load per storage for the page's life. The chat's gateway client and the
// phone bridge start together at launch: two first loads would each create and
// store an identity, and the one the user approves would be overwritten.
const shared = new WeakMap<KeyValueStorage, Promise<DeviceIdentity>>();

/** The identity of `storage`, loaded or created once; every caller gets the same. */
export function sharedDeviceIdentity(storage: KeyValueStorage = pageStorage()): Promise<DeviceIdentity> {
  let load = shared.get(storage);
  if (!load) {
    const started = loadOrCreateDeviceIdentity(storage);
    load = started;
    shared.set(storage, started);
    // A load that failed (no Ed25519 at all) is tried again at the next need.
    started.catch(() => {
      if (shared.get(storage) === started) shared.delete(storage);
    });
  }
  return load;
}

/** The Ed25519 signature of `text`'s UTF-8 bytes, base64url (86 characters). */
export async function signText(identity: DeviceIdentity, text: string, engine?: Ed25519Engine): Promise<string> {
  const ed = engine ?? (await ed25519Engine());
  return base64UrlEncode(await ed.sign(identity.secretKey.slice(0, 32), new TextEncoder().encode(text)));
}
