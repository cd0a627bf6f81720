// A guard against late answers: each request takes a ticket, and only the
// answer to the newest ticket may change what the view shows. An answer to a
// request that a newer one (or a change of user) overtook is dropped.

export class Latest {
  private current = 0;

  /** A ticket for a request about to start; every earlier ticket stops being current. */
  next(): number {
    this.current += 1;
    return this.current;
  }

  isCurrent(ticket: number): boolean {
    return ticket === this.current;
  }

  /** Makes every ticket handed out so far stale (the view closed, the user changed). */
  invalidate(): void {
    this.current += 1;
  }
}
