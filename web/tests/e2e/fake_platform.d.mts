// Types of fake_platform.mjs for the TypeScript tests.

export const APP_ORIGIN: string;
export const FAKE_CODE: string;

export interface ReceivedRequest {
  method: string;
  path: string;
  query: Record<string, string>;
  headers: { authorization?: string; origin?: string; "content-type"?: string };
  body: unknown;
  /** When it arrived, ms since 1970. */
  receivedAt: number;
  /** When a scripted answer to it left, ms since 1970. */
  answeredAt?: number;
}

export interface ScriptRule {
  method: string;
  path: string;
  status?: number;
  /** A string is sent as it is; anything else as JSON. */
  body?: unknown;
  contentType?: string;
  delayMs?: number;
  /** Never answer. */
  hang?: boolean;
  /** Drop the connection without an answer. */
  destroy?: boolean;
  /** Answer without the CORS headers: the request arrives, the page may not read the answer. */
  noCors?: boolean;
  times?: number;
  /** For WebSocket rules: the frames the fake answers with; `raw` is a frame's text as it is. */
  reply?: Array<{ type?: string; payload?: unknown; raw?: string; drop?: boolean; waitMs?: number; mark?: boolean }>;
  intervalMs?: number;
}

export interface FakeOrder {
  id: string;
  duration: string;
  created_at: number;
  paid_at: number | null;
  amount: number;
  status: string;
  channel: string;
}

export interface FakeUser {
  userId: string;
  password: string;
  token: string;
  createdAt: number;
  personalization: boolean;
  memory: { content: string; updatedAt: string } | null;
  plan: string;
  planExpires: number | null;
  planTier: string | null;
  isByok: boolean;
  inviteCode: string;
  canUseInviteCode: boolean;
  rewards: Array<{ reward_type: string; status: string; days: number }>;
  orders: FakeOrder[];
  /** Names of the library's skills installed for the built-in assistant. */
  installed: Set<string>;
}

export function defaultLibrary(): Array<Record<string, unknown>>;

export class FakePlatform {
  constructor(options?: { origins?: string[]; log?: (line: string) => void });
  readonly port: number;
  readonly url: string;
  readonly wsUrl: string;
  requests: ReceivedRequest[];
  scripts: ScriptRule[];
  frames: Array<{ type: string; payload?: unknown; receivedAt: number; [key: string]: unknown }>;
  vaultPassword: string | null;
  marks: number[];
  usage: unknown;
  users: Map<string, FakeUser>;
  library: unknown[];
  skillConfigs: Map<string, { fields: unknown[]; config: Record<string, unknown> }>;
  complaints: Array<Record<string, unknown>>;
  origins: Set<string>;
  start(port?: number): Promise<this>;
  close(): Promise<void>;
  reset(): void;
  addUser(phone: string, password: string): FakeUser;
  script(rule: ScriptRule): void;
  requestsTo(path: string): ReceivedRequest[];
  push(type: string, payload: unknown): void;
  dropDesktops(): void;
  // The payload as the page sent it (JSON), for tests to look into.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  framesOf(type: string): Array<{ type: string; payload?: any; receivedAt: number; [key: string]: unknown }>;

  bridges: FakeBridge[];
  openBridge(agentType?: string): FakeBridge | null;
  waitForFrame(test: (message: BridgeFrame) => boolean, timeoutMs?: number): Promise<BridgeFrame>;
  sendToBridge(type: string, payload: unknown, agentType?: string): boolean;
  phoneChat(request: {
    agentType?: string;
    conversationId?: string;
    content?: unknown;
    sessionKey?: unknown;
    attachments?: unknown;
    timeoutMs?: number;
  }): Promise<PhoneChat>;
  phoneSkillList(request?: { agentType?: string; requestId?: string; timeoutMs?: number }): Promise<Loose>;
}

// Parsed JSON from the page: tests read any member.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Loose = any;

export interface BridgeFrame {
  id?: string;
  type: string;
  timestamp?: number;
  payload?: Loose;
}

export interface FakeBridge {
  bridgeId: string;
  agentType: string;
  gatewayUrl?: string;
  authToken: string;
  ws: { readyState: number; close(): void; terminate(): void };
}

export interface PhoneChat {
  conversationId: string;
  /** "bridge.chat.done" or "bridge.chat.error". */
  end: BridgeFrame;
  chunks: string[];
  skillEvents: Loose[];
  frames: BridgeFrame[];
}
