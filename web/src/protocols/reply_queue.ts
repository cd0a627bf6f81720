// One gateway reply as it arrives: pieces, its ending or an error, queued in
// order for the loop that hands them on. Shared by the gateway client and the
// OpenClaw phone bridge, so both end a reply the same way: on its state, on a
// silence longer than the idle time-out, and not on the empty run the gateway
// gives a message that it queued behind the session's last run. A run that
// the gateway reported finished ends its reply at once, text or none.

import { messageText } from "./gateway_protocol";

export type ReplyItem = { kind: "delta"; piece: string } | { kind: "done" } | { kind: "error"; text: string };

export const IDLE_TEXT = "The gateway stopped answering";

export class ReplyQueue {
  /** Pieces received so far (also those not yet taken). */
  pieces = 0;
  private items: ReplyItem[] = [];
  private wake: (() => void) | null = null;
  private idle: ReturnType<typeof setTimeout> | null = null;
  private queuedRun: ReturnType<typeof setTimeout> | null = null;
  private queuedRunId: string | null = null;
  private readonly extra = new Set<ReturnType<typeof setTimeout>>();
  // Runs of the reply's session whose end the gateway has reported.
  private readonly endedRuns = new Set<string>();

  /**
   * @param onHolding told when an ending starts and stops being held for a
   *   queued run (the user sees why the reply has not ended).
   */
  constructor(
    private readonly idleTimeoutMs: number,
    private readonly queuedRunGraceMs: number,
    private readonly onHolding?: (holding: boolean) => void,
  ) {
    this.touch();
  }

  put(item: ReplyItem): void {
    this.items.push(item);
    this.wake?.();
    this.wake = null;
  }

  /** `item` after `ms` (dropped when the queue is closed first). */
  putLater(item: ReplyItem, ms: number): void {
    this.after(ms, () => this.put(item));
  }

  private after(ms: number, run: () => void): void {
    const timer = setTimeout(() => {
      this.extra.delete(timer);
      run();
    }, ms);
    this.extra.add(timer);
  }

  piece(piece: string): void {
    this.pieces++;
    this.stopHolding();
    this.put({ kind: "delta", piece });
  }

  /**
   * A "chat" state of the reply's session; "final" and "aborted" end it after
   * `endDelayMs`. The ending of a run that carried nothing is held: the answer
   * to a message that the gateway took while the session was busy comes as
   * the next run, so that ending only counts once the grace time has passed
   * without one. A run whose end the gateway reported before its "final"
   * answered nothing (a silent reply): that ending counts at once.
   */
  state(state: unknown, payload: Record<string, unknown>, endDelayMs = 0): void {
    if (state === "final" && this.pieces === 0 && payload.message === undefined) {
      const runId = typeof payload.runId === "string" && payload.runId !== "" ? payload.runId : null;
      if (runId !== null && this.endedRuns.has(runId)) {
        this.stopHolding();
        this.put({ kind: "done" });
        return;
      }
      if (this.queuedRun === null) {
        this.queuedRunId = runId;
        this.queuedRun = setTimeout(() => {
          this.queuedRun = null;
          this.queuedRunId = null;
          this.onHolding?.(false);
          this.put({ kind: "done" });
        }, this.queuedRunGraceMs);
        this.onHolding?.(true);
      }
      return;
    }
    this.stopHolding();
    if (state === "final" || state === "aborted") {
      // A run that streamed nothing may still answer in its final message (a
      // command's answer, a failure worded as the reply); pieces still on
      // their way within the delay are that answer already.
      const answer = state === "final" && this.pieces === 0 ? messageText(payload) : null;
      const end = () => {
        if (answer && this.pieces === 0) this.piece(answer);
        this.put({ kind: "done" });
      };
      if (endDelayMs > 0) this.after(endDelayMs, end);
      else end();
    } else if (state === "error") {
      const error = payload.errorMessage;
      this.put({ kind: "error", text: typeof error === "string" && error !== "" ? error : "Chat error" });
    }
  }

  /** Whether an ending is held back for a queued run. */
  get holding(): boolean {
    return this.queuedRun !== null;
  }

  stopHolding(): void {
    if (this.queuedRun === null) return;
    clearTimeout(this.queuedRun);
    this.queuedRun = null;
    this.queuedRunId = null;
    this.onHolding?.(false);
  }

  /** The gateway reports that a run of the reply's session has ended ("agent" lifecycle "end"). */
  runEnded(runId: unknown): void {
    if (typeof runId !== "string" || runId === "") return;
    this.endedRuns.add(runId);
    if (this.queuedRun !== null && this.queuedRunId === runId) {
      this.stopHolding();
      this.put({ kind: "done" });
    }
  }

  /** Any sign of life from the reply's session restarts the idle time-out. */
  touch(): void {
    if (this.idle !== null) clearTimeout(this.idle);
    this.idle = setTimeout(() => this.put({ kind: "error", text: IDLE_TEXT }), this.idleTimeoutMs);
  }

  /** Drops everything queued (a reply that starts over). */
  clear(): void {
    this.items = [];
  }

  /** The items queued so far, waiting for one when there are none. */
  async take(): Promise<ReplyItem[]> {
    if (this.items.length === 0) await new Promise<void>((resolve) => (this.wake = resolve));
    return this.items.splice(0);
  }

  close(): void {
    if (this.idle !== null) clearTimeout(this.idle);
    this.idle = null;
    this.stopHolding();
    for (const timer of this.extra) clearTimeout(timer);
    this.extra.clear();
  }
}
