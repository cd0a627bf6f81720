// Push messages, the server's and the gateway's. One that comes while a reply
// streams waits for the reply's end, so it never lands inside it; none is
// stored; while the page is hidden, a push also raises a system notification.

import { firstChars } from "../../lib/text";
import type { ChatMessage, ChatSessionDeps, StoreHold } from "./types";

export const NOTIFICATION_TITLE = "泽朵";
export const NOTIFICATION_CHARS = 200;

interface QueuedPush {
  content: string;
  source: string;
}

type PushDeps = Pick<ChatSessionDeps, "notify" | "documentHidden" | "now" | "newId">;
type Screen = { streamingText: string | null; messages: ChatMessage[] };

export function createPushes(deps: PushDeps, hold: StoreHold<Screen, { messages: ChatMessage[] }>) {
  const { get, set } = hold;
  let queued: QueuedPush[] = [];

  function notifyHidden(content: string): void {
    if (deps.documentHidden()) deps.notify(NOTIFICATION_TITLE, firstChars(content, NOTIFICATION_CHARS));
  }

  function pushMessage(content: string, source?: string): ChatMessage {
    const m: ChatMessage = { id: deps.newId(), role: "assistant", content, timestamp: deps.now(), isPush: true };
    if (source) m.source = source;
    return m;
  }

  function land(content: string, source?: string): void {
    set({ messages: [...get().messages, pushMessage(content, source)] });
    notifyHidden(content);
  }

  return {
    /** A push of the server route: after the reply that streams, if one does. */
    fromServer(content: string, source: string): void {
      if (get().streamingText !== null) queued.push({ content, source });
      else land(content, source);
    },
    /** A push of the gateway route (text only): at once. */
    fromGateway(text: string): void {
      land(text);
    },
    /** The streaming text has gone: the pushes that waited land, in arrival order (one notification). */
    flush(): void {
      if (queued.length === 0) return;
      const waiting = queued;
      queued = [];
      set({ messages: [...get().messages, ...waiting.map((p) => pushMessage(p.content, p.source))] });
      notifyHidden(waiting[0].content);
    },
    /** The chat is cleared: what waited goes with it. */
    drop(): void {
      queued = [];
    },
  };
}
