// Gateway runs that a reply stopped following while the gateway may still be
// running them: the gateway feeds a session's next message into such a run,
// and may report it long after.

import type { GatewayConnection } from "./gateway_connection";
import { sessionKeyId } from "./gateway_protocol";

/** How many stopped runs are remembered, so that their late events reach no newer reply. */
const STOPPED_RUNS_KEPT = 32;

/** A chat state with which the gateway ends a run. */
export function endsRun(state: unknown): boolean {
  return state === "final" || state === "aborted" || state === "error";
}

export class LeftRuns {
  // Runs that a stopped reply had: the gateway may still report them after
  // the next message of the session has been sent.
  private readonly stopped = new Set<string>();
  // Sessions whose last reply failed while its run may still be going (the
  // connection dropped, the gateway went quiet).
  private readonly unfinished = new Set<string>();

  /** An event of this run belongs to no reply. */
  isStopped(runId: string): boolean {
    return runId !== "" && this.stopped.has(runId);
  }

  /** Runs of a stopped reply: their later events reach no newer reply of the session. */
  stop(runs: Iterable<string>): void {
    for (const runId of runs) this.stopped.add(runId);
    for (const runId of this.stopped) {
      if (this.stopped.size <= STOPPED_RUNS_KEPT) break;
      this.stopped.delete(runId);
    }
  }

  /** A reply of the session failed before the gateway reported the end of its run. */
  leave(sessionKey: string, runs: Iterable<string>): void {
    this.stop(runs);
    this.unfinished.add(sessionKeyId(sessionKey));
  }

  /** Before the session's next message: a run a failed reply left going is ended first. */
  endLeftRun(connection: GatewayConnection, sessionKey: string): void {
    if (!this.unfinished.delete(sessionKeyId(sessionKey))) return;
    // The gateway would take the message into that run, whose text the user
    // was told is cut off.
    connection.request("chat.abort", { sessionKey }).catch(() => {});
  }
}
