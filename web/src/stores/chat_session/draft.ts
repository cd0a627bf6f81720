// What the next message takes along: a quoted text (the message list's quote
// reply) and the attachments chosen in the chat input.

import type { AttachmentRecord } from "../server_route";
import type { ChatSessionDeps, StoreHold } from "./types";

export interface DraftState {
  quotedText: string | null;
  pendingAttachments: AttachmentRecord[];
}

export interface DraftActions {
  quote(text: string): void;
  clearQuote(): void;
  setPendingAttachments(list: AttachmentRecord[]): void;
  /** Files uploaded for `userId`'s next message; dropped when that login has gone meanwhile. */
  addAttachments(added: AttachmentRecord[], userId: string): void;
}

export function createDraft(deps: Pick<ChatSessionDeps, "account">, hold: StoreHold<DraftState>): DraftState & DraftActions {
  const { get, set } = hold;
  return {
    quotedText: null,
    pendingAttachments: [],
    quote: (text) => set({ quotedText: text }),
    clearQuote: () => set({ quotedText: null }),
    setPendingAttachments: (list) => set({ pendingAttachments: list }),
    addAttachments(added, userId) {
      if (added.length === 0 || deps.account().userId !== userId) return;
      set({ pendingAttachments: [...get().pendingAttachments, ...added] });
    },
  };
}
