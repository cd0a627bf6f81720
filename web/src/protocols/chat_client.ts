// What the chat session needs of a page-side agent client: the OpenClaw
// gateway client and the local agent's event-stream client both stream one
// reply per call through these callbacks.

export interface ChatCallbacks {
  onChunk: (piece: string) => void;
  onDone: (fullText: string) => void;
  onError: (text: string) => void;
  // The reply starts over (the gateway compacted its context and retried):
  // the caller drops the text shown so far.
  onReset?: () => void;
  // The gateway ended the message's run without an answer because it queued
  // the message behind the session's earlier run: the reply waits for that
  // run's answer (true) or no longer does (false).
  onWaiting?: (waiting: boolean) => void;
}

export interface ChatAttachmentRef {
  name: string;
  size: number;
  mimeType: string;
  url: string;
}

// The gateway route: completes when the reply has ended; fails without
// calling any callback when the connection cannot be made.
export interface GatewayChatClient {
  readonly sessionKey: string;
  ensureConnected(): Promise<void>;
  sendChat(
    text: string,
    callbacks: ChatCallbacks,
    options?: { signal?: AbortSignal; attachments?: ChatAttachmentRef[] },
  ): Promise<void>;
}

// The local-agent route: completes when the run has ended; never fails.
export interface LocalAgentChatClient {
  checkHealth(): Promise<boolean>;
  sendChat(
    text: string,
    threadId: string,
    callbacks: ChatCallbacks,
    options?: { signal?: AbortSignal },
  ): Promise<void>;
}
