import { createHash } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../src/lib/storage";
import { OpenClawBridge } from "../../src/protocols/openclaw_bridge";
import { OpenClawDirectClient } from "../../src/protocols/openclaw_client";
import {
  base64UrlDecode,
  base64UrlEncode,
  DEVICE_IDENTITY_KEY,
  libraryEd25519,
  loadOrCreateDeviceIdentity,
  publicKeyText,
  sharedDeviceIdentity,
  signatureText,
  signText,
  webCryptoEd25519,
} from "../../src/protocols/device_identity";
import { socketFactory, until } from "./fake_socket";

beforeEach(() => vi.spyOn(console, "info").mockImplementation(() => {}));
afterEach(() => vi.restoreAllMocks());

const fields = {
  deviceId: "dev",
  clientId: "gateway-client",
  clientMode: "backend",
  role: "operator",
  scopes: ["operator.admin", "operator.write"],
  signedAtMs: 1700000000123,
};

describe("signature text", () => {
  it.each([
    ["v2 without a token", { nonce: "abc" }, "v2|dev|gateway-client|backend|operator|operator.admin,operator.write|1700000000123||abc"],
    ["v2 with a token", { nonce: "abc", token: "tk" }, "v2|dev|gateway-client|backend|operator|operator.admin,operator.write|1700000000123|tk|abc"],
    ["v1 without a nonce", {}, "v1|dev|gateway-client|backend|operator|operator.admin,operator.write|1700000000123|"],
    ["v1 for an empty nonce", { nonce: "" }, "v1|dev|gateway-client|backend|operator|operator.admin,operator.write|1700000000123|"],
  ])("%s", (_name, extra, expected) => {
    expect(signatureText({ ...fields, ...extra })).toBe(expected);
  });
});

describe("base64url", () => {
  it("round-trips every length without padding or + and /", () => {
    for (let n = 0; n < 70; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 151 + 250) & 0xff);
      const text = base64UrlEncode(bytes);
      expect(text).not.toMatch(/[+/=]/);
      expect(base64UrlDecode(text)).toEqual(bytes);
    }
  });
});

describe("load or create", () => {
  it("creates, stores and then keeps one identity", async () => {
    const storage = new MemoryStorage();
    const first = await loadOrCreateDeviceIdentity(storage);
    const stored = JSON.parse(storage.getItem(DEVICE_IDENTITY_KEY)!);
    expect(Object.keys(stored)).toEqual(["publicKeyRaw", "secretKey", "createdAtMs"]);
    expect(stored.publicKeyRaw).toHaveLength(43);
    expect(base64UrlDecode(stored.secretKey)).toHaveLength(64);
    expect(first.deviceId).toBe(createHash("sha256").update(first.publicKey).digest("hex"));
    expect(publicKeyText(first)).toBe(stored.publicKeyRaw);
    expect(console.info).toHaveBeenCalledWith(`[DeviceIdentity] Generated new desktop device: ${first.deviceId}`);

    const again = await loadOrCreateDeviceIdentity(storage);
    expect(again.deviceId).toBe(first.deviceId);
    expect(again.createdAt).toBe(stored.createdAtMs);
  });

  it.each([
    ["not JSON", () => "{oops"],
    ["empty fields", () => JSON.stringify({ publicKeyRaw: "", secretKey: "" })],
    ["a short key", () => JSON.stringify({ publicKeyRaw: "AAAA", secretKey: "AAAA" })],
    ["not base64", () => JSON.stringify({ publicKeyRaw: "!!!", secretKey: "???" })],
  ])("%s makes a new identity", async (_name, value) => {
    const storage = new MemoryStorage();
    storage.setItem(DEVICE_IDENTITY_KEY, value());
    const identity = await loadOrCreateDeviceIdentity(storage);
    expect(identity.publicKey).toHaveLength(32);
    expect(JSON.parse(storage.getItem(DEVICE_IDENTITY_KEY)!).publicKeyRaw).toBe(publicKeyText(identity));
  });

  it("a stored seed that does not make the stored public key makes a new identity", async () => {
    const storage = new MemoryStorage();
    const a = await loadOrCreateDeviceIdentity(storage);
    const b = await loadOrCreateDeviceIdentity(new MemoryStorage());
    // a's public key with b's seed: every signature would be refused.
    const mixed = new Uint8Array(64);
    mixed.set(b.secretKey.slice(0, 32));
    mixed.set(a.publicKey, 32);
    storage.setItem(
      DEVICE_IDENTITY_KEY,
      JSON.stringify({ publicKeyRaw: publicKeyText(a), secretKey: base64UrlEncode(mixed), createdAtMs: 5 }),
    );
    const loaded = await loadOrCreateDeviceIdentity(storage);
    expect(loaded.deviceId).not.toBe(a.deviceId);
    expect(loaded.deviceId).not.toBe(b.deviceId);
  });
});

describe("one identity per page", () => {
  it("the chat's gateway client and the phone bridge starting together prove the same device, stored once", async () => {
    const storage = new MemoryStorage();
    const writes: string[] = [];
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (key, value) => {
      if (key === DEVICE_IDENTITY_KEY) writes.push(value);
      setItem(key, value);
    };
    const chatSockets = socketFactory();
    const bridgeSockets = socketFactory();
    const client = new OpenClawDirectClient("ws://localhost:18789", "", { createSocket: chatSockets.create, storage: () => storage });
    const bridge = new OpenClawBridge("ws://127.0.0.1:9/ws", "user-token", "ws://localhost:18789", "", {
      createServerSocket: socketFactory().create,
      createGatewaySocket: bridgeSockets.create,
      storage: () => storage,
    });
    // Both at once, as at launch: neither has found a stored identity yet.
    const connecting = client.ensureConnected().catch(() => {});
    bridge.start();
    const deviceIds: string[] = [];
    for (const sockets of [chatSockets, bridgeSockets]) {
      await until(() => sockets.sockets.length === 1, "the gateway socket");
      const socket = sockets.last();
      socket.open();
      socket.receive({ type: "event", event: "connect.challenge", payload: { nonce: "n" } });
      await until(() => socket.requests("connect").length === 1, "the connect request");
      deviceIds.push(socket.lastRequest("connect").params.device.id);
    }
    expect(deviceIds[0]).toBe(deviceIds[1]);
    expect(writes).toHaveLength(1);
    expect((await loadOrCreateDeviceIdentity(storage)).deviceId).toBe(deviceIds[0]);
    client.disconnect();
    bridge.stop();
    await connecting;
  });

  it("another storage has its own identity", async () => {
    const a = await sharedDeviceIdentity(new MemoryStorage());
    const b = await sharedDeviceIdentity(new MemoryStorage());
    expect(a.deviceId).not.toBe(b.deviceId);
  });
});

describe("Ed25519 engines", () => {
  it("WebCrypto and the library make the same (deterministic) signatures and verify each other's", async () => {
    const message = new TextEncoder().encode("v2|x|gateway-client|backend|operator|a,b|1||n");
    for (const [maker, checker] of [
      [webCryptoEd25519, libraryEd25519],
      [libraryEd25519, webCryptoEd25519],
    ]) {
      const { seed, publicKey } = await maker.generate();
      const one = await maker.sign(seed, message);
      const other = await checker.sign(seed, message);
      expect(one).toHaveLength(64);
      expect(other).toEqual(one);
      expect(await checker.verify(publicKey, one, message)).toBe(true);
      expect(await checker.verify(publicKey, one, message.slice(1))).toBe(false);
    }
  });

  it("an identity made by one engine signs for its key with the other", async () => {
    const storage = new MemoryStorage();
    const identity = await loadOrCreateDeviceIdentity(storage, libraryEd25519);
    const signature = base64UrlDecode(await signText(identity, "hello", webCryptoEd25519));
    expect(await libraryEd25519.verify(identity.publicKey, signature, new TextEncoder().encode("hello"))).toBe(true);
    expect((await loadOrCreateDeviceIdentity(storage, webCryptoEd25519)).deviceId).toBe(identity.deviceId);
  });

  it.each([
    ["sign", () => vi.spyOn(crypto.subtle, "sign")],
    ["importKey", () => vi.spyOn(crypto.subtle, "importKey")],
    ["generateKey", () => vi.spyOn(crypto.subtle, "generateKey")],
  ])("a WebCrypto %s that fails now and then leaves the work to the library", async (_name, spy) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const message = new TextEncoder().encode("connect|nonce");
    const made = await libraryEd25519.generate();
    const expected = await libraryEd25519.sign(made.seed, message);
    spy().mockRejectedValueOnce(new DOMException("The operation failed for an operation-specific reason", "OperationError"));
    const { seed, publicKey } = await webCryptoEd25519.generate();
    expect(await webCryptoEd25519.sign(made.seed, message)).toEqual(expected);
    expect(await webCryptoEd25519.verify(made.publicKey, expected, message)).toBe(true);
    expect(await libraryEd25519.verify(publicKey, await webCryptoEd25519.sign(seed, message), message)).toBe(true);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining("OperationError"));
  });
});

