// The chat session: the messages on screen, sending over the route in force,
// the streamed reply, push messages and the vault's private mode.
//
// Each reply is one object that ends once (finished, failed or stopped) and
// remembers the conversation it was sent from: it is stored there even when
// the user has moved to another mode meanwhile. The text on screen follows a
// reply at most once per animation frame, however fast the pieces arrive.

import { createStore, type StoreApi } from "zustand/vanilla";
import { newId } from "../lib/ids";
import { firstChars } from "../lib/text";
import type { ChatCallbacks, GatewayChatClient, LocalAgentChatClient } from "../protocols/chat_client";
import {
  historyFor,
  MemoryBacklog,
  PAGE_SIZE,
  type ConversationRecord,
  type ConversationStorage,
  type RoleContent,
  type ScreenMessage,
  type StoredMessage,
} from "./conversation_storage";
import {
  type AttachmentRecord,
  type ReplyCallbacks,
  type ServerRouteActions,
  type SkillInvocation,
  type SubscriptionUpdate,
} from "./server_route";
import { errorMessage } from "../lib/values";
import { ClearedChat } from "./cleared_chat";

export type ChatRoute = "server" | "gateway" | "localAgent";

export interface ChatMessage extends ScreenMessage {
  skillsInvoked?: SkillInvocation[];
  /** Push messages: who sent it. */
  source?: string;
}

export interface ChatSessionState {
  messages: ChatMessage[];
  /** The reply being received; "" right after a send; null when none is in progress. */
  streamingText: string | null;
  hasMore: boolean;
  conversationId: string;
  quotedText: string | null;
  pendingAttachments: AttachmentRecord[];
  /** A reply of the gateway or local-agent route is in progress. */
  agentStreaming: boolean;
  /** The gateway queued the message behind an earlier run: the reply waits for that run's answer. */
  awaitingQueuedRun: boolean;
  vaultMode: boolean;
  vaultDialogOpen: boolean;
  vaultSetup: boolean;
  vaultError: string | null;
  /** A message could not be stored because the page's storage is full. */
  storageFull: boolean;
  /** The last clear can be undone (until the next message, or the user moves on). */
  clearUndoable: boolean;
}

export interface ChatAccount {
  mode: string;
  userId: string;
  authToken: string;
  serverUrl: string;
}

export interface ChatSessionDeps {
  storage: ConversationStorage;
  route(): ChatRoute;
  server(): ServerRouteActions;
  /** Get or create the page's own clients; null when the route is not configured. */
  gatewayClient(): GatewayChatClient | null;
  localAgentClient(): LocalAgentChatClient | null;
  account(): ChatAccount;
  /** Hands messages cut from a long conversation to the platform's memory; true once taken. */
  extractMemory(account: ChatAccount, messages: RoleContent[]): Promise<boolean>;
  setPlan(plan: string, planExpires: unknown, isByok: boolean, planTier: string | null): void;
  /** A system notification, only asked for while the page is hidden. */
  notify(title: string, body: string): void;
  documentHidden(): boolean;
  now(): number;
  newId(): string;
  /** Runs `fn` before the next paint; answers a cancel. */
  frame(fn: () => void): () => void;
}

export const NOTIFICATION_TITLE = "泽朵";
export const STOP_MARK = "\n\n*(generation stopped)*";
export const TITLE_CHARS = 50;
export const NOTIFICATION_CHARS = 200;

export interface ChatSessionActions {
  /** False (and nothing happens) while a reply is in progress or for an empty text on no route. */
  send(text: string): boolean;
  stop(): void;
  retry(): boolean;
  loadMore(): void;
  clearChat(): void;
  /** Brings back what the last clear took, on screen and in storage; false when nothing is kept. */
  undoClear(): boolean;
  /** The user has left the emptied chat: the last clear is for good. */
  forgetCleared(): void;
  quote(text: string): void;
  clearQuote(): void;
  setPendingAttachments(list: AttachmentRecord[]): void;
  /** Files uploaded for `userId`'s next message; dropped when that login has gone meanwhile. */
  addAttachments(added: AttachmentRecord[], userId: string): void;
  submitVault(password: string, confirmation?: string): void;
  closeVault(): void;
  /** The conversation of the current mode and user, its newest page on screen. */
  selectConversation(): void;
  /** The login changed: the reply in progress ends without a trace. */
  resetStreaming(): void;
  /**
   * Vault mode ends without the server saying so (a new session, which
   * reports its own vault state; another user): as when it locks.
   */
  endVault(): void;
  /** Another user (or none): the vault, the quote and the chosen attachments of the last one go. */
  forgetUser(): void;
  /** A push of the gateway route (text only). */
  gatewayPush(text: string): void;
  /** Places the session's listeners on the server route; answers their removal. */
  listen(server: ServerRouteActions): () => void;
  replying(): boolean;
}

/** The chat session as a store: its state with its actions beside it. */
export type ChatSession = StoreApi<ChatSessionState & ChatSessionActions>;

interface Reply {
  conversationId: string;
  route: ChatRoute;
  /** The whole text received so far: every route hands over pieces. */
  text: string;
  ended: boolean;
  /** The vault locked while it streamed: it is discarded when it ends. */
  dropped: boolean;
  abort: AbortController | null;
  /** Whose reply it is: what it stores and cuts goes to that login, whoever is logged in when it ends. */
  account: ChatAccount;
}

interface QueuedPush {
  content: string;
  source: string;
}

function toScreen(m: StoredMessage): ChatMessage {
  const out: ChatMessage = { id: m.id, role: m.role, content: m.content, timestamp: m.timestamp };
  if (m.attachments) out.attachments = m.attachments;
  if (m.cutOff === true) out.cutOff = true;
  return out;
}

export const browserSessionDeps = {
  now: () => Date.now(),
  newId: () => newId(),
  frame(fn: () => void): () => void {
    if (typeof requestAnimationFrame !== "function") {
      const t = setTimeout(fn, 16);
      return () => clearTimeout(t);
    }
    const handle = requestAnimationFrame(fn);
    return () => cancelAnimationFrame(handle);
  },
  documentHidden: () => typeof document !== "undefined" && document.hidden,
  notify(title: string, body: string): void {
    try {
      if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
      new Notification(title, { body });
    } catch {
      // Notifications are a courtesy: a refusal changes nothing.
    }
  },
};

export function createChatSession(deps: ChatSessionDeps): ChatSession {
  const initial: ChatSessionState = {
    messages: [],
    streamingText: null,
    hasMore: true,
    conversationId: deps.newId(),
    quotedText: null,
    pendingAttachments: [],
    agentStreaming: false,
    awaitingQueuedRun: false,
    vaultMode: false,
    vaultDialogOpen: false,
    vaultSetup: false,
    vaultError: null,
    storageFull: false,
    clearUndoable: false,
  };
  // The actions join the state once they exist (below).
  const store: ChatSession = createStore<ChatSessionState & ChatSessionActions>()(
    () => ({ ...initial }) as ChatSessionState & ChatSessionActions,
  );

  const get = () => store.getState();
  const set = (partial: Partial<ChatSessionState>) => store.setState(partial);

  let reply: Reply | null = null;
  // A stop the server route has not yet answered: pieces of the stopped reply
  // may still come, and a new reply would take them as its own.
  let stopping: Promise<void> | null = null;
  let pushes: QueuedPush[] = [];
  // Messages cut from long conversations, on their way to the platform's memory.
  const memory = new MemoryBacklog<ChatAccount>(
    (account, messages) => deps.extractMemory(account, messages),
    (account) => JSON.stringify([account.serverUrl, account.authToken]),
  );
  const toMemory = (account: ChatAccount) => async (cut: RoleContent[]) => {
    memory.add(account, cut);
    return true;
  };
  let cancelFrame: (() => void) | null = null;
  let frameText = "";
  const cleared = new ClearedChat(deps.storage);

  // --- what the screen shows of the reply ---

  function isCurrent(r: Reply): boolean {
    return r.conversationId === get().conversationId;
  }

  /** The reply's text on screen at the next frame (a dropped reply shows only that it is busy). */
  function show(r: Reply): void {
    if (!isCurrent(r)) return;
    frameText = r.dropped ? "" : r.text;
    if (cancelFrame) return;
    cancelFrame = deps.frame(() => {
      cancelFrame = null;
      if (reply === r && isCurrent(r)) set({ streamingText: frameText });
    });
  }

  function endStreaming(): void {
    cancelFrame?.();
    cancelFrame = null;
    set({ streamingText: null });
    flushPushes();
  }

  // --- messages ---

  function append(message: ChatMessage): void {
    set({ messages: [...get().messages, message] });
  }

  function noteSave(ok: boolean): void {
    if (!ok && !get().storageFull) set({ storageFull: true });
    else if (ok && get().storageFull) set({ storageFull: false });
  }

  function saveMessage(message: ChatMessage, conversationId: string, account = deps.account()): void {
    const stored: StoredMessage = {
      id: message.id,
      conversationId,
      role: message.role,
      content: message.content,
      timestamp: message.timestamp,
    };
    if (message.attachments && message.attachments.length > 0) stored.attachments = message.attachments;
    if (message.cutOff) stored.cutOff = true;
    const outcome = deps.storage.saveMessage(stored, account.authToken ? toMemory(account) : undefined);
    noteSave(outcome.ok);
  }

  function touch(conversationId: string, change?: (c: ConversationRecord) => void): void {
    const record = deps.storage.findConversation(conversationId);
    if (!record) return;
    change?.(record);
    record.updatedAt = deps.now();
    deps.storage.saveConversation(record);
  }

  /** Whether the screen now shows the stored page in place of what it had. */
  function trim(conversationId: string, account = deps.account()): boolean {
    const result = deps.storage.trimAfterReply(conversationId, account.authToken ? toMemory(account) : null);
    if (result.cut > 0 && get().conversationId === conversationId) {
      set({ messages: result.onScreen.map(toScreen), hasMore: result.hasMore });
      return true;
    }
    return false;
  }

  // --- pushes ---

  function notifyHidden(content: string): void {
    if (deps.documentHidden()) deps.notify(NOTIFICATION_TITLE, firstChars(content, NOTIFICATION_CHARS));
  }

  function pushMessage(content: string, source?: string): ChatMessage {
    const m: ChatMessage = { id: deps.newId(), role: "assistant", content, timestamp: deps.now(), isPush: true };
    if (source) m.source = source;
    return m;
  }

  function flushPushes(): void {
    if (pushes.length === 0) return;
    const queued = pushes;
    pushes = [];
    set({ messages: [...get().messages, ...queued.map((p) => pushMessage(p.content, p.source))] });
    notifyHidden(queued[0].content);
  }

  function serverPush(content: string, source: string): void {
    if (get().streamingText !== null) {
      pushes.push({ content, source });
      return;
    }
    append(pushMessage(content, source));
    notifyHidden(content);
  }

  // --- replies ---

  function end(r: Reply): boolean {
    if (r.ended) return false;
    r.ended = true;
    if (reply === r) reply = null;
    if (get().agentStreaming && r.route !== "server") set({ agentStreaming: false });
    if (get().awaitingQueuedRun) set({ awaitingQueuedRun: false });
    return true;
  }

  /** A peer that sends no full text at the end ("") leaves the pieces as the reply. */
  function finish(r: Reply, fullText: string, skills?: SkillInvocation[], attachments?: unknown[]): void {
    if (!end(r)) return;
    const content = fullText || r.text;
    if (r.dropped) {
      if (isCurrent(r)) endStreaming();
      return;
    }
    const vault = get().vaultMode;
    const message: ChatMessage = { id: deps.newId(), role: "assistant", content, timestamp: deps.now() };
    if (skills) message.skillsInvoked = skills;
    if (attachments && attachments.length > 0) message.attachments = attachments;
    if (vault) message.isVault = true;
    let onScreen = false;
    if (!vault) {
      saveMessage(message, r.conversationId, r.account);
      touch(r.conversationId);
      // A cut shows the stored page, the reply in it.
      onScreen = trim(r.conversationId, r.account);
    }
    if (isCurrent(r)) {
      if (!onScreen) append(message);
      // Last: pushes that came during the reply go below it.
      endStreaming();
    }
  }

  /**
   * The reply failed. What had arrived of it stays, marked as cut off, and is
   * stored like any reply; the failure itself is a line of its own, never stored.
   */
  function fail(r: Reply, text: string): void {
    if (!end(r)) return;
    const vault = get().vaultMode;
    const added: ChatMessage[] = [];
    if (r.text && !r.dropped) {
      const partial: ChatMessage = { id: deps.newId(), role: "assistant", content: r.text, timestamp: deps.now(), cutOff: true };
      if (vault) partial.isVault = true;
      else {
        saveMessage(partial, r.conversationId, r.account);
        touch(r.conversationId);
      }
      added.push(partial);
    }
    if (!isCurrent(r)) return;
    const message: ChatMessage = {
      id: deps.newId(),
      role: "assistant",
      content: `Error: ${text}`,
      timestamp: deps.now(),
      isError: true,
    };
    if (vault) message.isVault = true;
    added.push(message);
    set({ messages: [...get().messages, ...added] });
    endStreaming();
  }

  function startReply(route: ChatRoute): Reply {
    const r: Reply = {
      conversationId: get().conversationId,
      route,
      text: "",
      ended: false,
      dropped: false,
      abort: null,
      // A copy: the login of the moment, not whatever the object later holds.
      account: { ...deps.account() },
    };
    reply = r;
    cancelFrame?.();
    cancelFrame = null;
    set({ streamingText: "" });
    return r;
  }

  function callbacksOf(r: Reply): ChatCallbacks {
    return {
      onChunk(piece) {
        if (r.ended) return;
        r.text += piece;
        show(r);
      },
      onReset() {
        if (r.ended) return;
        r.text = "";
        show(r);
      },
      onWaiting(waiting) {
        if (r.ended || reply !== r) return;
        if (get().awaitingQueuedRun !== waiting) set({ awaitingQueuedRun: waiting });
      },
      onDone(full) {
        finish(r, full);
      },
      onError(text) {
        fail(r, text);
      },
    };
  }

  /** The client's call has settled: a reply that neither finished nor failed ends with what it has. */
  function settled(r: Reply, outcome: { error?: unknown }): void {
    if (r.ended) return;
    if (outcome.error !== undefined) fail(r, errorMessage(outcome.error));
    else if (r.text) finish(r, r.text);
    else {
      end(r);
      if (isCurrent(r)) endStreaming();
    }
  }

  function sendOnGateway(r: Reply, text: string, attachments: AttachmentRecord[]): void {
    const client = deps.gatewayClient();
    if (!client) {
      fail(r, "OpenClaw not configured.");
      return;
    }
    r.abort = new AbortController();
    set({ agentStreaming: true });
    const options: Parameters<GatewayChatClient["sendChat"]>[2] = { signal: r.abort.signal };
    if (attachments.length > 0) {
      options.attachments = attachments.map((a) => ({ name: a.name, size: a.size, mimeType: a.mimeType, url: a.url }));
    }
    let call: Promise<void>;
    try {
      call = client.sendChat(text, callbacksOf(r), options);
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      () => settled(r, {}),
      (error: unknown) => settled(r, { error }),
    );
  }

  function sendOnLocalAgent(r: Reply, text: string): void {
    const client = deps.localAgentClient();
    if (!client) {
      fail(r, "Pelmo not configured.");
      return;
    }
    r.abort = new AbortController();
    set({ agentStreaming: true });
    const threadId = `quorvik-pelmo-${deps.account().userId || "local"}`;
    let call: Promise<void>;
    try {
      call = client.sendChat(text, threadId, callbacksOf(r), { signal: r.abort.signal });
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      () => settled(r, {}),
      (error: unknown) => settled(r, { error }),
    );
  }

  function sendOnServer(r: Reply, text: string, history: RoleContent[], attachments: AttachmentRecord[]): void {
    const callbacks: ReplyCallbacks = {
      ...callbacksOf(r),
      onDone(full, skills, atts) {
        finish(r, full, skills, atts);
      },
    };
    void deps
      .server()
      .sendMessage(r.conversationId, text, history, callbacks, attachments.length > 0 ? { attachments } : {});
  }

  // --- operations ---

  function stopOnServer(): void {
    const pending = Promise.resolve(deps.server().stopGeneration())
      .catch(() => {})
      .finally(() => {
        if (stopping === pending) stopping = null;
      });
    stopping = pending;
  }

  function send(text: string): boolean {
    if (reply || stopping) return false;
    forgetCleared();
    const state = get();
    const vault = state.vaultMode;
    const conversationId = state.conversationId;
    const now = deps.now();

    // A private message never names the stored conversation.
    if (!vault) {
      const record = deps.storage.findConversation(conversationId);
      if (record && record.title === "Chat") {
        touch(conversationId, (c) => {
          c.title = text ? firstChars(text, TITLE_CHARS) : "New Chat";
        });
      }
    }

    const attachments = state.pendingAttachments;
    const message: ChatMessage = { id: deps.newId(), role: "user", content: text, timestamp: now };
    if (attachments.length > 0) message.attachments = attachments;
    if (vault) message.isVault = true;
    const history = historyFor(state.messages);
    set({ messages: [...state.messages, message], pendingAttachments: [] });
    if (!vault) saveMessage(message, conversationId);
    touch(conversationId);

    const route = deps.route();
    const r = startReply(route);
    if (route === "gateway") sendOnGateway(r, text, attachments);
    else if (route === "localAgent") sendOnLocalAgent(r, text);
    else sendOnServer(r, text, history, attachments);
    return true;
  }

  function stop(): void {
    const r = reply;
    if (!r) {
      // Nothing of ours in progress, but the server may still think so.
      if (deps.route() === "server") stopOnServer();
      return;
    }
    end(r);
    if (r.abort) r.abort.abort();
    else stopOnServer();
    if (r.text && !r.dropped) {
      const vault = get().vaultMode;
      const message: ChatMessage = {
        id: deps.newId(),
        role: "assistant",
        content: r.text + STOP_MARK,
        timestamp: deps.now(),
      };
      if (vault) message.isVault = true;
      if (isCurrent(r)) append(message);
      if (!vault) {
        saveMessage(message, r.conversationId, r.account);
        touch(r.conversationId);
      }
    }
    if (isCurrent(r)) endStreaming();
  }

  function retry(): boolean {
    if (reply || stopping) return false;
    const messages = get().messages;
    let a = messages.length - 1;
    while (a >= 0 && messages[a].role !== "assistant") a--;
    if (a < 0) return false;
    // A failed reply is its failure line and what had arrived before it: both go.
    const first = messages[a].isError && a > 0 && messages[a - 1].cutOff ? a - 1 : a;
    let u = first - 1;
    while (u >= 0 && messages[u].role !== "user") u--;
    if (u < 0) return false;
    set({ messages: messages.filter((_, i) => i < first || i > a) });
    return send(messages[u].content);
  }

  function loadMore(): void {
    const { hasMore, messages, conversationId } = get();
    if (!hasMore || messages.length === 0) return;
    const first = messages[0];
    const older = deps.storage.page(conversationId, { timestamp: first.timestamp, id: first.id });
    if (older.length === 0) {
      set({ hasMore: false });
      return;
    }
    set({ messages: [...older.map(toScreen), ...messages], hasMore: older.length >= PAGE_SIZE });
  }

  function clearChat(): void {
    const r = reply;
    if (r && isCurrent(r)) {
      // A clean slate: the reply in progress is stopped and not kept.
      r.dropped = true;
      end(r);
      if (r.abort) r.abort.abort();
      else stopOnServer();
    }
    const conversationId = get().conversationId;
    cleared.clear(conversationId);
    cancelFrame?.();
    cancelFrame = null;
    pushes = [];
    set({ messages: [], streamingText: null, hasMore: false, clearUndoable: cleared.offered(conversationId) });
  }

  function undoClear(): boolean {
    const conversationId = get().conversationId;
    const outcome = cleared.restore(conversationId);
    if (!outcome) return false;
    noteSave(outcome.ok);
    if (!outcome.ok) return false;
    const page = deps.storage.page(conversationId);
    // What came since the clear (pushes) was never stored: it stays, below.
    set({
      messages: [...page.map(toScreen), ...get().messages],
      hasMore: page.length < deps.storage.count(conversationId),
      clearUndoable: false,
    });
    return true;
  }

  function forgetCleared(): void {
    cleared.drop();
    if (get().clearUndoable) set({ clearUndoable: false });
  }

  function selectConversation(): void {
    forgetCleared();
    const { mode, userId } = deps.account();
    const record = deps.storage.getOrCreate(mode, userId || undefined, deps.now());
    const page = deps.storage.page(record.id);
    const total = deps.storage.count(record.id);
    cancelFrame?.();
    cancelFrame = null;
    const r = reply;
    const streamingText = r && r.conversationId === record.id ? (r.dropped ? "" : r.text) : null;
    set({
      conversationId: record.id,
      messages: page.map(toScreen),
      hasMore: page.length < total,
      streamingText,
    });
    if (streamingText === null) flushPushes();
  }

  function resetStreaming(): void {
    const r = reply;
    if (r) {
      end(r);
      r.abort?.abort();
    }
    if (get().streamingText !== null) endStreaming();
  }

  // --- vault ---

  function vaultPasswordRequest(isFirstTime: boolean): void {
    set({ vaultSetup: isFirstTime, vaultError: null, vaultDialogOpen: true });
  }

  function vaultUnlocked(message: string): void {
    set({ vaultDialogOpen: false, vaultMode: true, vaultError: null });
    if (message) {
      append({ id: deps.newId(), role: "assistant", content: message, timestamp: deps.now(), isVault: true });
    }
  }

  function vaultLocked(): void {
    // Only a reply in progress can be the one to drop; a later one is the user's next.
    if (reply) {
      reply.dropped = true;
      show(reply);
    }
    set({
      vaultMode: false,
      vaultDialogOpen: false,
      vaultError: null,
      messages: get().messages.filter((m) => !m.isVault),
    });
  }

  function endVault(): void {
    const { vaultMode, vaultDialogOpen, vaultError } = get();
    if (!vaultMode && !vaultDialogOpen && vaultError === null) return;
    // A reply of the private session is not kept once it is over.
    if (vaultMode && reply) {
      reply.dropped = true;
      show(reply);
    }
    set({
      vaultMode: false,
      vaultDialogOpen: false,
      vaultSetup: false,
      vaultError: null,
      messages: get().messages.filter((m) => !m.isVault),
    });
  }

  function submitVault(password: string, confirmation?: string): void {
    const setup = get().vaultSetup;
    set({ vaultError: null });
    deps
      .server()
      .sendVaultPassword(password, confirmation, setup)
      .catch((e: unknown) => set({ vaultError: errorMessage(e) }));
  }

  function subscriptionUpdated(update: SubscriptionUpdate): void {
    deps.setPlan(update.plan, update.planExpires, update.isByok, update.planTier);
    console.info("[App] Subscription updated:", update.plan, update.planExpires);
  }

  const actions: ChatSessionActions = {
    send,
    stop,
    retry,
    loadMore,
    clearChat,
    undoClear,
    forgetCleared,
    quote: (text) => set({ quotedText: text }),
    clearQuote: () => set({ quotedText: null }),
    setPendingAttachments: (list) => set({ pendingAttachments: list }),
    addAttachments: (added, userId) => {
      if (added.length === 0 || deps.account().userId !== userId) return;
      set({ pendingAttachments: [...get().pendingAttachments, ...added] });
    },
    submitVault,
    closeVault: () => set({ vaultDialogOpen: false, vaultError: null }),
    selectConversation,
    resetStreaming,
    endVault,
    forgetUser() {
      forgetCleared();
      endVault();
      set({ quotedText: null, pendingAttachments: [] });
    },
    gatewayPush(text) {
      append(pushMessage(text));
      notifyHidden(text);
    },
    listen(server) {
      server.setOnPush(serverPush);
      server.setOnVaultPasswordRequest(vaultPasswordRequest);
      server.setOnVaultUnlocked(vaultUnlocked);
      server.setOnVaultLocked(vaultLocked);
      server.setOnVaultError((message) => set({ vaultError: message }));
      server.setOnSubscriptionUpdated(subscriptionUpdated);
      return () => {
        server.setOnPush(null);
        server.setOnVaultPasswordRequest(null);
        server.setOnVaultUnlocked(null);
        server.setOnVaultLocked(null);
        server.setOnVaultError(null);
        server.setOnSubscriptionUpdated(null);
      };
    },
    replying: () => reply !== null,
  };
  store.setState(actions);
  return store;
}
