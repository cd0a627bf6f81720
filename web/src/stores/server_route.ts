// The server route: the page's side of the native connection to the platform
// server. It opens the connection with `connect_server` and an event channel,
// turns each event the native side pushes into a state change or a callback,
// and sends the user's messages and requests through native commands.
//
// A reply ends exactly once: its callbacks are taken when it ends (done, an
// error, a lost connection, a stop or a disconnect), so whatever the server
// still sends for it afterwards finds no one to add it to.

import { createStore, type StoreApi } from "zustand/vanilla";
import { isRecord } from "../lib/values";
import { Channel } from "../native/bridge";
import type { UiEvent } from "../native/events";
import { call, type ChatHistoryItem, type CommandArgs, type CommandName, type CommandResult } from "../native/commands";
import type { ChatCallbacks } from "../protocols/chat_client";
import { errorMessage } from "../lib/values";

export interface ActiveSkill {
  name: string;
  description: string;
}

export interface QuotaError {
  message: string;
  code: string;
}

export interface SkillInvocation {
  name: string;
  output?: unknown;
}

/**
 * A reply of the server: its pieces as they come, as on every route; its end
 * also names the skills it used and what it attached. The full text is ""
 * when the server did not send one: the pieces are the reply.
 */
export interface ReplyCallbacks extends ChatCallbacks {
  onDone(fullText: string, skillsInvoked?: SkillInvocation[], attachments?: Record<string, unknown>[]): void;
}

/** An attachment as the chat input builds it from an upload answer. */
export interface AttachmentRecord {
  id: string;
  type: string;
  url: string;
  name: string;
  size: number;
  mimeType: string;
  [key: string]: unknown;
}

export interface SendOptions {
  model?: string;
  compareMode?: boolean;
  attachments?: AttachmentRecord[];
}

export interface ConnectOptions {
  authToken?: string;
  apiKey?: string;
  model?: string;
  pelmoUrl?: string;
  pelmoToken?: string;
  agentUrl?: string;
  agentToken?: string;
  agentProtocol?: string;
}

export type ConnectOutcome =
  | { ok: true; sessionId: string }
  | { ok: false; error: string }
  /** A later connect or a disconnect came first: this answer was not used. */
  | { ok: false; stale: true };

export interface SubscriptionUpdate {
  plan: string;
  isByok: boolean;
  planExpires: unknown;
  planTier: string | null;
  message: string;
}

export interface ServerRouteState {
  connected: boolean;
  connecting: boolean;
  sessionId: string | null;
  streaming: boolean;
  activeSkill: ActiveSkill | null;
  error: string | null;
  quotaError: QuotaError | null;
}

type Listener<A extends unknown[]> = ((...args: A) => void) | null;

export interface ServerRouteActions {
  connect(url: string, mode: string, options?: ConnectOptions): Promise<ConnectOutcome>;
  disconnect(): Promise<void>;
  sendMessage(
    conversationId: string,
    content: string,
    history: ChatHistoryItem[],
    callbacks: ReplyCallbacks,
    options?: SendOptions,
  ): Promise<void>;
  stopGeneration(): Promise<void>;
  uninstallSkill(name: string, agentType?: string): Promise<void>;
  requestSkillConfig(skillName: string): Promise<void>;
  saveSkillConfig(skillName: string, config: Record<string, unknown>): Promise<void>;
  sendVaultPassword(password: string, confirmPassword: string | undefined, isSetup: boolean): Promise<void>;
  setOnSkillConfig(listener: Listener<[unknown]>): void;
  setOnPush(listener: Listener<[string, string]>): void;
  setOnVaultPasswordRequest(listener: Listener<[boolean]>): void;
  setOnVaultUnlocked(listener: Listener<[string]>): void;
  setOnVaultLocked(listener: Listener<[]>): void;
  setOnVaultError(listener: Listener<[string]>): void;
  setOnSubscriptionUpdated(listener: Listener<[SubscriptionUpdate]>): void;
  clearQuotaError(): void;
}

/** What the route needs of the native side; the real commands and channels by default. */
export interface ServerRouteDeps {
  call<K extends CommandName>(name: K, args: CommandArgs<K>): Promise<CommandResult<K>>;
  openChannel(onmessage: (message: unknown) => void): Channel<unknown>;
  /** One line of the connection trace (frontend_log); never awaited, failures ignored. */
  trace(line: string): void;
}

export const nativeServerRouteDeps: ServerRouteDeps = {
  call: (name, args) => (call as (n: string, a: unknown) => Promise<never>)(name, args),
  openChannel: (onmessage) => new Channel<unknown>(onmessage),
  trace: (line) => {
    call("frontend_log", { msg: line }).catch(() => {});
  },
};

export const VAULT_ERROR_CODES = ["VAULT_WRONG_PASSWORD", "VAULT_LOCKED_OUT", "VAULT_ERROR"];
export const RATE_LIMITED = "RATE_LIMITED";

/** A connect whose session ended before its answer: a failure that may pass. */
export const SESSION_ENDED_AT_ONCE = "Connection failed: server closed connection";

/** The texts with which a lost connection ends the reply in progress. */
export function disconnectedText(reason: string): string {
  return reason ? `Disconnected from the server (${reason})` : "Disconnected from the server";
}

function text(payload: Record<string, unknown> | null, key: string): string | undefined {
  const value = payload?.[key];
  return typeof value === "string" ? value : undefined;
}

function skillsOf(value: unknown): SkillInvocation[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const out: SkillInvocation[] = [];
  for (const item of value) {
    if (isRecord(item) && typeof item.name === "string") out.push({ name: item.name, output: item.output });
  }
  return out;
}

function attachmentsOf(value: unknown): Record<string, unknown>[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value.filter(isRecord);
}

function optional(value: string | undefined): string | null {
  return value ? value : null;
}

function reduceAttachment(a: AttachmentRecord) {
  return { id: a.id, url: a.url, name: a.name, size: a.size, mimeType: a.mimeType, type: a.type };
}

function isPowerOfTwo(n: number): boolean {
  return n > 0 && (n & (n - 1)) === 0;
}

const INITIAL: ServerRouteState = {
  connected: false,
  connecting: false,
  sessionId: null,
  streaming: false,
  activeSkill: null,
  error: null,
  quotaError: null,
};

/** The server route as a store: its state with its actions beside it. */
export type ServerRoute = StoreApi<ServerRouteState & ServerRouteActions>;

export function createServerRoute(deps: ServerRouteDeps = nativeServerRouteDeps): ServerRoute {
  return createStore<ServerRouteState & ServerRouteActions>()((set, get) => {
    let channel: Channel<unknown> | null = null;
    // Bumped by every connect and disconnect: an answer of an older connect is not used.
    let generation = 0;
    let reply: ReplyCallbacks | null = null;
    // Repeated identical failures are traced sparsely: the first, then at 2, 4, 8, ... in a row.
    let failure = { error: "", count: 0 };

    const listeners: {
      skillConfig: Listener<[unknown]>;
      push: Listener<[string, string]>;
      vaultPasswordRequest: Listener<[boolean]>;
      vaultUnlocked: Listener<[string]>;
      vaultLocked: Listener<[]>;
      vaultError: Listener<[string]>;
      subscriptionUpdated: Listener<[SubscriptionUpdate]>;
    } = {
      skillConfig: null,
      push: null,
      vaultPasswordRequest: null,
      vaultUnlocked: null,
      vaultLocked: null,
      vaultError: null,
      subscriptionUpdated: null,
    };

    /** Sets only what changed, so that the record keeps its identity otherwise. */
    function patch(changes: Partial<ServerRouteState>): void {
      const state = get();
      const changed = (Object.keys(changes) as Array<keyof ServerRouteState>).some(
        (k) => !Object.is(state[k], changes[k]),
      );
      if (changed) set(changes);
    }

    function takeReply(): ReplyCallbacks | null {
      const taken = reply;
      reply = null;
      return taken;
    }

    function closeChannel(): void {
      channel?.close();
      channel = null;
    }

    function dispatch(event: unknown): void {
      if (!isRecord(event) || typeof event.type !== "string") return;
      const p = isRecord(event.payload) ? event.payload : null;
      switch (event.type) {
        case "chat.chunk": {
          const piece = text(p, "delta");
          // Nothing is waiting for it (ended, stopped or never sent), or it adds nothing.
          if (reply && piece) reply.onChunk(piece);
          return;
        }
        case "chat.done": {
          patch({ streaming: false, activeSkill: null });
          takeReply()?.onDone(text(p, "fullContent") ?? "", skillsOf(p?.skillsInvoked), attachmentsOf(p?.attachments));
          return;
        }
        case "skill.start":
          patch({ activeSkill: { name: text(p, "skillName") || "unknown", description: text(p, "description") ?? "" } });
          return;
        case "skill.result":
          patch({ activeSkill: null });
          return;
        case "skill.list.response": {
          const skills = p?.skills;
          deps.trace(`skill.list.response: count=${Array.isArray(skills) ? skills.length : 0}`);
          return;
        }
        case "skill.config.response":
          listeners.skillConfig?.(event.payload ?? null);
          return;
        case "push.message": {
          const content = text(p, "content") ?? "";
          const source = text(p, "source") ?? "system";
          deps.trace(`push.message: source=${source}, len=${content.length}`);
          listeners.push?.(content, source);
          return;
        }
        case "vault.password.request": {
          const isFirstTime = Boolean(p?.isFirstTime);
          deps.trace(`vault.password.request: isFirstTime=${isFirstTime}`);
          listeners.vaultPasswordRequest?.(isFirstTime);
          return;
        }
        case "vault.unlocked":
          deps.trace("vault.unlocked");
          listeners.vaultUnlocked?.(text(p, "message") ?? "");
          return;
        case "vault.locked":
          deps.trace("vault.locked");
          listeners.vaultLocked?.();
          return;
        case "error":
          errorEvent(p);
          return;
        case "disconnected": {
          const reason = text(p, "reason") ?? "";
          deps.trace(`channel disconnected: ${reason}`);
          closeChannel();
          patch({ connected: false, connecting: false, sessionId: null, streaming: false, activeSkill: null });
          takeReply()?.onError(disconnectedText(reason));
          return;
        }
        case "subscription.updated": {
          deps.trace("subscription.updated");
          const planTier = text(p, "planTier");
          listeners.subscriptionUpdated?.({
            plan: text(p, "plan") || "free",
            isByok: p?.isByok === true,
            planExpires: p?.planExpires ?? null,
            planTier: planTier ?? null,
            message: text(p, "message") ?? "",
          });
          return;
        }
        default:
          return;
      }
    }

    function errorEvent(p: Record<string, unknown> | null): void {
      const given = text(p, "message");
      deps.trace(`channel error: ${given ?? "Unknown"}`);
      const message = given ?? "Unknown error";
      const code = text(p, "code") ?? "";
      if (VAULT_ERROR_CODES.includes(code)) {
        listeners.vaultError?.(message);
        return;
      }
      if (code === RATE_LIMITED) {
        // The quota dialog tells why; the status bar's error stays as it was.
        patch({ quotaError: { message, code }, streaming: false, activeSkill: null });
        takeReply()?.onError(message);
        return;
      }
      patch({ error: message, streaming: false, activeSkill: null });
      takeReply()?.onError(message);
    }

    return {
      ...INITIAL,
      async connect(url, mode, options = {}) {
        if (failure.count === 0) deps.trace(`connect() called, mode=${mode}, url=${url}`);
        patch({ error: null, connecting: true });
        const mine = ++generation;
        closeChannel();
        const opened: Channel<unknown> = deps.openChannel((message) => {
          // Only the current connection's events count: an older channel's
          // "disconnected" must not end a live session.
          if (channel === opened) dispatch(message);
        });
        channel = opened;
        try {
          const result = await deps.call("connect_server", {
            url,
            mode,
            authToken: optional(options.authToken),
            apiKey: optional(options.apiKey),
            model: optional(options.model),
            pelmoUrl: optional(options.pelmoUrl),
            pelmoToken: optional(options.pelmoToken),
            agentUrl: optional(options.agentUrl),
            agentToken: optional(options.agentToken),
            agentProtocol: optional(options.agentProtocol),
            onEvent: opened as Channel<UiEvent>,
          });
          if (mine !== generation) return { ok: false, stale: true };
          // The session ended before its answer came (the server closed it at
          // once): its "disconnected" has been heard, and this is a failure.
          if (channel !== opened) throw new Error(SESSION_ENDED_AT_ONCE);
          const sessionId = isRecord(result) && typeof result.session_id === "string" ? result.session_id : "";
          deps.trace(`connect_server resolved: sessionId=${sessionId}`);
          failure = { error: "", count: 0 };
          patch({ connected: true, connecting: false, sessionId, error: null });
          return { ok: true, sessionId };
        } catch (e) {
          if (mine !== generation) return { ok: false, stale: true };
          const error = errorMessage(e);
          failure = error === failure.error ? { error, count: failure.count + 1 } : { error, count: 1 };
          if (failure.count === 1) deps.trace(`connect_server FAILED: ${error}`);
          else if (isPowerOfTwo(failure.count)) {
            deps.trace(`connect_server FAILED: ${error} (${failure.count} attempts in a row)`);
          }
          if (channel === opened) closeChannel();
          patch({ connecting: false, connected: false, error });
          return { ok: false, error };
        }
      },

      async disconnect() {
        deps.trace("disconnect() called");
        generation += 1;
        closeChannel();
        const ended = takeReply();
        if (ended) patch({ streaming: false, activeSkill: null });
        ended?.onError(disconnectedText(""));
        try {
          await deps.call("disconnect_server", {});
        } catch {
          // Nothing to do: the native side ends the connection whatever it answers.
        }
        patch({ connected: false, connecting: false, sessionId: null });
      },

      async sendMessage(conversationId, content, history, callbacks, options = {}) {
        // Before the command: events that arrive before its answer find these callbacks.
        reply = callbacks;
        patch({ streaming: true, error: null });
        try {
          await deps.call("send_message", {
            conversationId,
            content,
            history,
            model: optional(options.model),
            compareMode: options.compareMode ?? false,
            attachments: options.attachments ? options.attachments.map(reduceAttachment) : null,
          });
        } catch (e) {
          const error = errorMessage(e);
          if (reply !== callbacks) return; // ended meanwhile: it has had its end
          patch({ streaming: false, error });
          takeReply()?.onError(error);
        }
      },

      async stopGeneration() {
        // Detached at once: a late chunk or "chat.done" of this reply adds nothing.
        takeReply();
        try {
          await deps.call("stop_generation", {});
          patch({ streaming: false, activeSkill: null });
        } catch (e) {
          // The reply has ended on the page all the same.
          patch({ error: errorMessage(e), streaming: false, activeSkill: null });
        }
      },

      async uninstallSkill(name, agentType) {
        await deps.call("uninstall_skill", { name, agentType: agentType ? agentType : "builtin" });
      },

      async requestSkillConfig(skillName) {
        await deps.call("request_skill_config", { skillName });
      },

      async saveSkillConfig(skillName, config) {
        await deps.call("set_skill_config", { skillName, config });
      },

      async sendVaultPassword(password, confirmPassword, isSetup) {
        await deps.call("send_vault_password", {
          password,
          confirmPassword: optional(confirmPassword),
          isSetup: isSetup === true,
        });
      },

      setOnSkillConfig: (listener) => void (listeners.skillConfig = listener),
      setOnPush: (listener) => void (listeners.push = listener),
      setOnVaultPasswordRequest: (listener) => void (listeners.vaultPasswordRequest = listener),
      setOnVaultUnlocked: (listener) => void (listeners.vaultUnlocked = listener),
      setOnVaultLocked: (listener) => void (listeners.vaultLocked = listener),
      setOnVaultError: (listener) => void (listeners.vaultError = listener),
      setOnSubscriptionUpdated: (listener) => void (listeners.subscriptionUpdated = listener),

      clearQuotaError: () => patch({ quotaError: null }),
    };
  });
}
