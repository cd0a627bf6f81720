// What the native side pushes through channels: the connection's events and
// the OpenClaw installer's progress.

export interface SkillConfigField {
  key: string;
  label: string;
  description: string;
  required: boolean;
  secret: boolean;
}

export type UiEvent =
  | { type: "chat.chunk"; payload: { delta?: string } | null }
  | {
      type: "chat.done";
      payload: { fullContent?: string; skillsInvoked?: unknown[]; attachments?: unknown[] } | null;
    }
  | { type: "skill.start"; payload: { skillName?: string; description?: string } | null }
  | { type: "skill.result"; payload: unknown }
  | { type: "push.message"; payload: { content?: string; source?: string } | null }
  | { type: "vault.locked"; payload: unknown }
  | { type: "vault.unlocked"; payload: { message?: string } | null }
  | { type: "vault.password.request"; payload: { isFirstTime?: boolean } | null }
  | { type: "skill.list.response"; payload: { skills?: unknown[] } | null }
  | {
      type: "skill.config.response";
      payload: {
        skillName?: string;
        fields?: SkillConfigField[];
        config?: Record<string, unknown>;
      } | null;
    }
  | { type: "skill.library.response"; payload: { skills?: unknown[] } | null }
  | { type: "error"; payload: { message?: string; code?: string } | null }
  | { type: "disconnected"; payload: { reason: string } };

export type UiEventType = UiEvent["type"];

/** The server's error codes that the page tells apart. */
export type ServerErrorCode =
  | "VAULT_WRONG_PASSWORD"
  | "VAULT_LOCKED_OUT"
  | "VAULT_ERROR"
  | "RATE_LIMITED";

export interface InstallProgress {
  step: string;
  message: string;
}
