// A stand-in for the native side of the server route: records every command,
// answers each as the test says, and pushes events into the channel of the
// last connect_server (or any channel it opened).

import { Channel } from "../src/native/bridge";
import type { ServerRouteDeps } from "../src/stores/server_route";

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeNative {
  calls: RecordedCall[] = [];
  traces: string[] = [];
  /** Every handler the route gave a channel, in order: index 0 is the first connect's. */
  handlers: Array<(message: unknown) => void> = [];
  channels: Channel<unknown>[] = [];
  private answers = new Map<string, Answer>();

  constructor() {
    this.answer("connect_server", () => ({ session_id: "session-12345678", device_id: "desktop-x", skills: [] }));
  }

  /** How `name` answers from now on: a value, or a thrown/rejected error text. */
  answer(name: string, answer: Answer): void {
    this.answers.set(name, answer);
  }

  fail(name: string, error: string): void {
    this.answer(name, () => Promise.reject(error));
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  /** Pushes an event into the channel the route opened last. */
  emit(type: string, payload?: unknown): void {
    this.handlers.at(-1)!({ type, payload: payload === undefined ? null : payload });
  }

  emitRaw(message: unknown): void {
    this.handlers.at(-1)!(message);
  }

  deps(): ServerRouteDeps {
    return {
      call: ((name: string, args: Record<string, unknown>) => {
        this.calls.push({ name, args });
        const answer = this.answers.get(name);
        try {
          return Promise.resolve(answer ? answer(args) : null);
        } catch (e) {
          return Promise.reject(e);
        }
      }) as ServerRouteDeps["call"],
      openChannel: (onmessage) => {
        this.handlers.push(onmessage);
        const channel = new Channel<unknown>(onmessage);
        this.channels.push(channel);
        return channel;
      },
      trace: (line) => this.traces.push(line),
    };
  }
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
