// What the pieces of the chat session share: its messages, the login a reply
// belongs to, what the session is given by the shell, and how a piece reaches
// the one store it is part of.

import type { GatewayChatClient, LocalAgentChatClient } from "../../protocols/chat_client";
import type { ConversationStorage, RoleContent, ScreenMessage } from "../conversation_storage";
import type { ChatRoute } from "../connection_profile";
import type { ServerRouteActions, SkillInvocation } from "../server_route";

export type { ChatRoute };

export interface ChatMessage extends ScreenMessage {
  skillsInvoked?: SkillInvocation[];
  /** Push messages: who sent it. */
  source?: string;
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

/** A piece's hold on the store: the whole state to read, the fields it owns to change. */
export interface StoreHold<Read, Write = Read> {
  get(): Read;
  set(partial: Partial<Write>): void;
}
