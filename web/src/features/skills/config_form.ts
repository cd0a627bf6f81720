// The settings form of an installed skill, free of React: it asks the server
// for the skill's fields and values through the connection, keeps the edits,
// and saves them. The connection is the chat's server connection; the form
// needs only these members of it.

import type { SkillConfigField } from "../../native/events";
import { isRecord } from "../../lib/values";
import { errorMessage } from "../../lib/values";

/** What the form uses of the server connection. */
export interface SkillConfigConnection {
  /** The receiver of "skill.config.response" payloads; null unregisters. */
  setOnSkillConfig(listener: ((payload: unknown) => void) | null): void;
  requestSkillConfig(skillName: string): Promise<unknown>;
  saveSkillConfig(skillName: string, config: Record<string, unknown>): Promise<unknown>;
}

export interface ConfigFormState {
  fields: SkillConfigField[];
  saved: Record<string, unknown>;
  edited: Record<string, unknown>;
  loading: boolean;
  saving: boolean;
  /** Set for 2 s after a save the connection took. */
  savedRecently: boolean;
  error: string | null;
}

export const SAVED_RECENTLY_MS = 2000;

function readFields(value: unknown): SkillConfigField[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isRecord)
    .filter((f) => typeof f.key === "string" && f.key !== "")
    .map((f) => ({
      key: f.key as string,
      label: typeof f.label === "string" && f.label !== "" ? f.label : (f.key as string),
      description: typeof f.description === "string" ? f.description : "",
      required: f.required === true,
      secret: f.secret === true,
    }));
}

/**
 * A stored value as its field shows it. The platform's value may be of any
 * JSON shape: one that is not text shows as its JSON, never breaking the view.
 */
export function shownValue(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

/** Changed when the edits, written as JSON, differ from the saved values. */
export function isChanged(state: Pick<ConfigFormState, "saved" | "edited">): boolean {
  return JSON.stringify(state.edited) !== JSON.stringify(state.saved);
}

export class SkillConfigForm {
  private state: ConfigFormState = {
    fields: [],
    saved: {},
    edited: {},
    loading: false,
    saving: false,
    savedRecently: false,
    error: null,
  };
  private readonly listeners = new Set<() => void>();
  private savedTimer: ReturnType<typeof setTimeout> | undefined;
  private open = false;

  constructor(
    private readonly connection: SkillConfigConnection,
    readonly skillName: string,
  ) {}

  snapshot = (): ConfigFormState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(change: Partial<ConfigFormState>) {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  /** Registers the receiver and asks for the skill's settings. */
  start(): void {
    this.open = true;
    this.set({ loading: true, error: null });
    this.connection.setOnSkillConfig((payload) => this.receive(payload));
    this.connection.requestSkillConfig(this.skillName).catch((error: unknown) => {
      if (this.open) this.set({ loading: false, error: errorMessage(error) });
    });
  }

  /** Leaving the detail: the receiver goes, answers still on their way are dropped. */
  stop(): void {
    this.open = false;
    clearTimeout(this.savedTimer);
    this.connection.setOnSkillConfig(null);
  }

  private receive(payload: unknown): void {
    if (!this.open || !isRecord(payload) || payload.skillName !== this.skillName) return;
    const config = isRecord(payload.config) ? payload.config : {};
    this.set({ fields: readFields(payload.fields), saved: config, edited: config, loading: false, error: null });
  }

  edit(key: string, value: string): void {
    clearTimeout(this.savedTimer);
    this.set({ edited: { ...this.state.edited, [key]: value }, savedRecently: false });
  }

  /**
   * Sends the edits. The saved values change only once the connection took
   * them; a refused save keeps the edits and says why.
   */
  async save(): Promise<void> {
    if (this.state.saving || !isChanged(this.state)) return;
    const edited = this.state.edited;
    this.set({ saving: true, error: null });
    try {
      await this.connection.saveSkillConfig(this.skillName, edited);
    } catch (error) {
      if (this.open) this.set({ saving: false, error: errorMessage(error) });
      return;
    }
    if (!this.open) return;
    this.set({ saving: false, saved: edited, savedRecently: true });
    clearTimeout(this.savedTimer);
    this.savedTimer = setTimeout(() => this.set({ savedRecently: false }), SAVED_RECENTLY_MS);
  }
}
