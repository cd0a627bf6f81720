// The chat session: the messages on screen, sending over the route in force,
// the streamed reply, push messages and the vault's private mode, as one
// store. Each concern is a piece of its own in chat_session/: the reply's
// rules, free of any screen (reply.ts), its way out over the routes
// (routes.ts), the conversation on screen and its storage (conversation.ts),
// the pushes, the vault, the draft of the next message and the way back from
// a clear. What spans them is here: sending, stopping, retrying, choosing the
// conversation, a change of user, and the listeners on the server route.

import { createStore, type StoreApi } from "zustand/vanilla";
import { newId } from "../lib/ids";
import { firstChars } from "../lib/text";
import { historyFor } from "./conversation_storage";
import type { ServerRouteActions, SubscriptionUpdate } from "./server_route";
import { createClearing, type ClearActions, type ClearState } from "./chat_session/cleared_chat";
import { createConversation, toScreen, type ConversationActions, type ConversationState } from "./chat_session/conversation";
import { createDraft, type DraftActions, type DraftState } from "./chat_session/draft";
import { createPushes } from "./chat_session/pushes";
import { noReply, ReplyRules, type ReplyState } from "./chat_session/reply";
import { ChatRoutes } from "./chat_session/routes";
import type { ChatMessage, ChatSessionDeps } from "./chat_session/types";
import { createVault, type VaultActions, type VaultState } from "./chat_session/vault";

export type { ChatAccount, ChatMessage, ChatRoute, ChatSessionDeps } from "./chat_session/types";
export { NOTIFICATION_CHARS, NOTIFICATION_TITLE } from "./chat_session/pushes";
export { STOP_MARK } from "./chat_session/reply";

export const TITLE_CHARS = 50;

export interface ChatSessionState extends ConversationState, ReplyState, DraftState, VaultState, ClearState {}

export interface ChatSessionActions extends ConversationActions, DraftActions, VaultActions, ClearActions {
  /** False (and nothing happens) while a reply is in progress or for an empty text on no route. */
  send(text: string): boolean;
  stop(): void;
  retry(): boolean;
  /** The conversation of the current mode and user, its newest page on screen. */
  selectConversation(): void;
  /** The login changed: the reply in progress ends without a trace. */
  resetStreaming(): void;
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
  return createStore<ChatSessionState & ChatSessionActions>()((set, get) => {
    const hold = { get, set };
    const conversation = createConversation(deps, hold);
    const pushes = createPushes(deps, hold);
    const replies: ReplyRules = new ReplyRules({
      ...hold,
      keep(message, r) {
        conversation.save(message, r.conversationId, r.account);
        conversation.touch(r.conversationId);
      },
      trim: (r) => conversation.trim(r.conversationId, r.account),
      halt: (r) => routes.halt(r),
      streamingEnded: () => pushes.flush(),
      now: () => deps.now(),
      newId: () => deps.newId(),
      frame: (fn) => deps.frame(fn),
    });
    const routes = new ChatRoutes(deps, replies);
    const vault = createVault(deps, hold, () => replies.drop());
    const clearing = createClearing(deps.storage, hold, {
      clearReply: (conversationId) => replies.clear(conversationId),
      dropPushes: () => pushes.drop(),
      noteSave: (ok) => conversation.noteSave(ok),
    });

    function send(text: string): boolean {
      if (replies.current || routes.stopPending) return false;
      clearing.forgetCleared();
      const state = get();
      const vaultMode = state.vaultMode;
      const conversationId = state.conversationId;
      const now = deps.now();

      // A private message never names the stored conversation.
      if (!vaultMode) {
        const record = deps.storage.findConversation(conversationId);
        if (record && record.title === "Chat") {
          conversation.touch(conversationId, (c) => {
            c.title = text ? firstChars(text, TITLE_CHARS) : "New Chat";
          });
        }
      }

      const attachments = state.pendingAttachments;
      const message: ChatMessage = { id: deps.newId(), role: "user", content: text, timestamp: now };
      if (attachments.length > 0) message.attachments = attachments;
      if (vaultMode) message.isVault = true;
      const history = historyFor(state.messages);
      set({ messages: [...state.messages, message], pendingAttachments: [] });
      if (!vaultMode) conversation.save(message, conversationId);
      conversation.touch(conversationId);

      const r = replies.start(deps.route(), deps.account());
      routes.send(r, text, history, attachments);
      return true;
    }

    function retry(): boolean {
      if (replies.current || routes.stopPending) return false;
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

    function selectConversation(): void {
      clearing.forgetCleared();
      const { mode, userId } = deps.account();
      const record = deps.storage.getOrCreate(mode, userId || undefined, deps.now());
      const page = deps.storage.page(record.id);
      const total = deps.storage.count(record.id);
      const streamingText = replies.shownIn(record.id);
      set({
        conversationId: record.id,
        messages: page.map(toScreen),
        hasMore: page.length < total,
        streamingText,
      });
      if (streamingText === null) pushes.flush();
    }

    function subscriptionUpdated(update: SubscriptionUpdate): void {
      deps.setPlan(update.plan, update.planExpires, update.isByok, update.planTier);
      console.info("[App] Subscription updated:", update.plan, update.planExpires);
    }

    return {
      ...conversation.slice,
      ...noReply(),
      ...createDraft(deps, hold),
      ...vault.slice,
      ...clearing,
      send,
      stop() {
        // Nothing of ours in progress, but the server may still think so.
        if (!replies.stop() && deps.route() === "server") routes.stopOnServer();
      },
      retry,
      selectConversation,
      resetStreaming: () => replies.abandon(),
      forgetUser() {
        clearing.forgetCleared();
        vault.slice.endVault();
        set({ quotedText: null, pendingAttachments: [] });
      },
      gatewayPush: (text) => pushes.fromGateway(text),
      listen(server) {
        server.setOnPush(pushes.fromServer);
        server.setOnVaultPasswordRequest(vault.events.passwordRequest);
        server.setOnVaultUnlocked(vault.events.unlocked);
        server.setOnVaultLocked(vault.events.locked);
        server.setOnVaultError(vault.events.error);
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
      replying: () => replies.current !== null,
    };
  });
}
