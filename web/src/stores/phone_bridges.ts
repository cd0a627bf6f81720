// The phone bridges: when one runs, with what, and running them. A bridge
// relays the chats of the user's phone, through the platform, to the local
// agent of the mode in force.

import { createStore, type StoreApi } from "zustand/vanilla";
import type { OpenClawBridgeStatus } from "../protocols/openclaw_bridge";
import type { PelmoBridgeStatus } from "../protocols/pelmo_bridge";
import { connectionProfile, type ConnectionSettings } from "./connection_profile";

export interface BridgeAuth {
  isLoggedIn: boolean;
  authToken: string;
}

const withLogin = (auth: BridgeAuth) => auth.isLoggedIn && auth.authToken !== "";

/** The OpenClaw phone bridge's inputs, or null when none should run. */
export function openclawBridgeConfig(
  s: ConnectionSettings,
  auth: BridgeAuth,
): { serverUrl: string; authToken: string; gatewayUrl: string; gatewayToken: string } | null {
  const bridge = connectionProfile(s).openclawBridge;
  if (!bridge || !withLogin(auth)) return null;
  return { serverUrl: s.serverUrl, authToken: auth.authToken, ...bridge };
}

/** The pelmo phone bridge's inputs, or null when none should run. */
export function pelmoBridgeConfig(
  s: ConnectionSettings,
  auth: BridgeAuth,
): { serverUrl: string; authToken: string; pelmoBaseUrl: string } | null {
  const bridge = connectionProfile(s).pelmoBridge;
  if (!bridge || !withLogin(auth)) return null;
  return { serverUrl: s.serverUrl, authToken: auth.authToken, ...bridge };
}

// --- running them ---

export interface PhoneBridge<Status> {
  onStatusChange: ((status: Status) => void) | null;
  start(): void | Promise<void>;
  stop(): void;
}

export type OpenClawBridgeConfig = NonNullable<ReturnType<typeof openclawBridgeConfig>>;
export type PelmoBridgeConfig = NonNullable<ReturnType<typeof pelmoBridgeConfig>>;

export interface PhoneBridgesState {
  /** The OpenClaw bridge's last report; null while none runs or it has not reported. */
  openclawStatus: OpenClawBridgeStatus | null;
  pelmoStatus: PelmoBridgeStatus | null;
}

export interface PhoneBridgesDependencies {
  settings: () => ConnectionSettings;
  auth: () => BridgeAuth;
  createOpenClawBridge?: (c: OpenClawBridgeConfig) => PhoneBridge<OpenClawBridgeStatus>;
  createPelmoBridge?: (c: PelmoBridgeConfig) => PhoneBridge<PelmoBridgeStatus>;
}

export interface PhoneBridgesActions {
  /** Re-reads the settings and login: a bridge whose inputs changed is stopped, and started anew when still wanted. */
  refresh(): void;
  /** Stops both bridges; only a later refresh starts them again. */
  stop(): void;
}

/** The phone bridges as a store: their state with their actions beside it. */
export type PhoneBridges = StoreApi<PhoneBridgesState & PhoneBridgesActions>;

/**
 * A bridge whose code loads when it starts: few users ever turn a phone
 * bridge on, and the page starts faster without it.
 */
function loadedOnStart<Status>(load: () => Promise<PhoneBridge<Status>>): PhoneBridge<Status> {
  let bridge: PhoneBridge<Status> | null = null;
  let stopped = false;
  const handle: PhoneBridge<Status> = {
    onStatusChange: null,
    async start() {
      const loaded = await load();
      if (stopped) return;
      bridge = loaded;
      loaded.onStatusChange = (status) => handle.onStatusChange?.(status);
      await loaded.start();
    },
    stop() {
      stopped = true;
      bridge?.stop();
    },
  };
  return handle;
}

/** The bridge of one kind that runs, with the inputs it was made for. */
interface Slot<Status> {
  running: { bridge: PhoneBridge<Status>; key: string } | null;
}

/**
 * Keeps the slot's bridge in step with its inputs (null: none wanted): a
 * change of them stops the bridge, and a new one starts while one is wanted.
 */
function follow<Config, Status>(
  slot: Slot<Status>,
  config: Config | null,
  make: (c: Config) => PhoneBridge<Status>,
  report: (status: Status | null) => void,
  failed: (error: Error, current: () => boolean) => void,
): void {
  const key = config ? JSON.stringify(config) : "";
  if ((slot.running?.key ?? "") === key) return;
  if (slot.running) {
    const old = slot.running.bridge;
    slot.running = null;
    // Its sockets still report their close; that report is no longer ours.
    old.onStatusChange = null;
    old.stop();
    report(null);
  }
  if (!config) return;
  const bridge = make(config);
  slot.running = { bridge, key };
  const current = () => slot.running?.bridge === bridge;
  bridge.onStatusChange = (status) => {
    if (current()) report(status);
  };
  // Its code may fail to load: logged, and the bridge stays off.
  Promise.resolve(bridge.start()).catch((error: Error) => failed(error, current));
}

/** At most one bridge of each kind; each is stopped before its replacement starts. */
export function createPhoneBridges(deps: PhoneBridgesDependencies): PhoneBridges {
  const makeOpenClaw =
    deps.createOpenClawBridge ??
    ((c) =>
      loadedOnStart(() =>
        import("../protocols/openclaw_bridge").then(
          ({ OpenClawBridge }) => new OpenClawBridge(c.serverUrl, c.authToken, c.gatewayUrl, c.gatewayToken),
        ),
      ));
  const makePelmo =
    deps.createPelmoBridge ??
    ((c) =>
      loadedOnStart(() =>
        import("../protocols/pelmo_bridge").then(({ PelmoBridge }) => new PelmoBridge(c.serverUrl, c.authToken, c.pelmoBaseUrl)),
      ));
  const openclaw: Slot<OpenClawBridgeStatus> = { running: null };
  const pelmo: Slot<PelmoBridgeStatus> = { running: null };

  return createStore<PhoneBridgesState & PhoneBridgesActions>()((set) => ({
    openclawStatus: null,
    pelmoStatus: null,
    refresh() {
      const settings = deps.settings();
      const auth = deps.auth();
      follow(
        openclaw,
        openclawBridgeConfig(settings, auth),
        makeOpenClaw,
        (status) => set({ openclawStatus: status }),
        (error) => console.warn("[Bridge] Failed to start:", error?.message ?? error),
      );
      follow(
        pelmo,
        pelmoBridgeConfig(settings, auth),
        makePelmo,
        (status) => set({ pelmoStatus: status }),
        (error, current) => {
          console.warn("[Pelmo Bridge] Failed to start:", error?.message ?? error);
          if (current()) {
            set({ pelmoStatus: { serverConnected: false, pelmoReachable: false, bridgeId: null, error: error?.message ?? String(error) } });
          }
        },
      );
    },
    stop() {
      for (const slot of [openclaw, pelmo]) {
        const running = slot.running?.bridge;
        slot.running = null;
        if (!running) continue;
        running.onStatusChange = null;
        running.stop();
      }
      set({ openclawStatus: null, pelmoStatus: null });
    },
  }));
}

/** Keeps `bridges` in step with the settings and login stores; returns the unsubscribe. */
export function bindPhoneBridges(
  bridges: PhoneBridges,
  stores: { settings: { subscribe(listener: () => void): () => void }; auth: { subscribe(listener: () => void): () => void } },
): () => void {
  const offSettings = stores.settings.subscribe(() => bridges.getState().refresh());
  const offAuth = stores.auth.subscribe(() => bridges.getState().refresh());
  bridges.getState().refresh();
  return () => {
    offSettings();
    offAuth();
  };
}
