// A reply's way out and its stop at the source: the gateway's and the local
// agent's own clients on the page, or the server route. A page client's call
// that settles without ending the reply ends it with what it has.

import type { GatewayChatClient } from "../../protocols/chat_client";
import { localAgentThreadId } from "../connection_profile";
import type { RoleContent } from "../conversation_storage";
import type { AttachmentRecord, ReplyCallbacks } from "../server_route";
import type { Reply, ReplyRules } from "./reply";
import type { ChatSessionDeps } from "./types";

type RouteDeps = Pick<ChatSessionDeps, "server" | "gatewayClient" | "localAgentClient" | "account">;

export class ChatRoutes {
  // A stop the server route has not yet answered: pieces of the stopped reply
  // may still come, and a new reply would take them as its own.
  private stopping: Promise<void> | null = null;

  constructor(
    private readonly deps: RouteDeps,
    private readonly replies: ReplyRules,
  ) {}

  /** A stop of the server route is on its way: no new reply may start yet. */
  get stopPending(): boolean {
    return this.stopping !== null;
  }

  send(r: Reply, text: string, history: RoleContent[], attachments: AttachmentRecord[]): void {
    if (r.route === "gateway") this.sendOnGateway(r, text, attachments);
    else if (r.route === "localAgent") this.sendOnLocalAgent(r, text);
    else this.sendOnServer(r, text, history, attachments);
  }

  /** Ends the reply where it is made: a page route's call is aborted, the server is asked to stop. */
  halt(r: Reply): void {
    if (r.abort) r.abort.abort();
    else this.stopOnServer();
  }

  stopOnServer(): void {
    const pending = Promise.resolve(this.deps.server().stopGeneration())
      .catch(() => {})
      .finally(() => {
        if (this.stopping === pending) this.stopping = null;
      });
    this.stopping = pending;
  }

  private sendOnGateway(r: Reply, text: string, attachments: AttachmentRecord[]): void {
    const client = this.deps.gatewayClient();
    if (!client) {
      this.replies.fail(r, "OpenClaw not configured.");
      return;
    }
    const options: Parameters<GatewayChatClient["sendChat"]>[2] = { signal: this.replies.onPageRoute(r) };
    if (attachments.length > 0) {
      options.attachments = attachments.map((a) => ({ name: a.name, size: a.size, mimeType: a.mimeType, url: a.url }));
    }
    this.settleWhenDone(r, () => client.sendChat(text, this.replies.callbacks(r), options));
  }

  private sendOnLocalAgent(r: Reply, text: string): void {
    const client = this.deps.localAgentClient();
    if (!client) {
      this.replies.fail(r, "Pelmo not configured.");
      return;
    }
    const signal = this.replies.onPageRoute(r);
    // The account's user id is empty while nobody is logged in.
    const { userId } = this.deps.account();
    const threadId = localAgentThreadId({ isLoggedIn: userId !== "", userId });
    this.settleWhenDone(r, () => client.sendChat(text, threadId, this.replies.callbacks(r), { signal }));
  }

  private settleWhenDone(r: Reply, sendChat: () => Promise<void>): void {
    let call: Promise<void>;
    try {
      call = sendChat();
    } catch (e) {
      call = Promise.reject(e);
    }
    call.then(
      () => this.replies.settled(r, {}),
      (error: unknown) => this.replies.settled(r, { error }),
    );
  }

  private sendOnServer(r: Reply, text: string, history: RoleContent[], attachments: AttachmentRecord[]): void {
    const callbacks: ReplyCallbacks = {
      ...this.replies.callbacks(r),
      onDone: (full, skills, atts) => this.replies.finish(r, full, skills, atts),
    };
    void this.deps
      .server()
      .sendMessage(r.conversationId, text, history, callbacks, attachments.length > 0 ? { attachments } : {});
  }
}
