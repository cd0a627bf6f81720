// The message list follows its end while the reader is there and stays put
// once they scroll up to read. Whatever changes the height below them (a
// reply growing, the finished row taking the streamed one's place, a picture
// loading, the input growing) a reader at the end stays at the end, and
// nobody else is moved.
//
// A reader who scrolled up keeps what they read where it is when something
// above it changes height: older messages coming in, a picture loading, or
// rows laid out for the first time in place of an estimate of their height.
// WebKit has no scroll anchoring to do it, so the list does it itself, the
// same in both browsers (overflow-anchor: none).

/** Within this of the end counts as at the end (fractional scroll positions). */
export const AT_END_PX = 2;

/** The list's groups of rows. */
export const GROUP_CLASS = "message-group";
const DAY_CLASS = "date-separator";

function fromEnd(list: HTMLElement): number {
  return list.scrollHeight - list.clientHeight - list.scrollTop;
}

export class EndFollower {
  private following = true;
  private lastTop = 0;
  /** A button held on the list (its scroll bar dragged, text being selected): where the view was, and whether it followed. */
  private held: { top: number; following: boolean } | null = null;
  private readonly observer: ResizeObserver;
  /** The first row in the reader's view, and where it is in the list's content (its top from the content's top). */
  private anchor: { row: Element; at: number } | null = null;
  private readonly removers: Array<() => void> = [];

  /** `list` scrolls; `content` holds everything whose height changes as messages come and grow. */
  constructor(
    private readonly list: HTMLElement,
    private readonly content: HTMLElement,
  ) {
    // Sizes are known here, after layout and before the frame is painted: a
    // reader at the end never sees the view away from it, nor a reader above
    // their rows move.
    this.observer = new ResizeObserver(() => {
      if (this.following && !this.held) this.toEnd();
      else if (!this.following) this.keepPlace();
    });
    this.observer.observe(list);
    this.observer.observe(content);
    // Before the list's own handler, which may bring older messages in above.
    this.on(list, "scroll", () => this.scrolled(), true);
    this.on(list, "wheel", (e) => this.wheeled(e as WheelEvent));
    this.on(list, "pointerdown", () => (this.held = { top: list.scrollTop, following: this.following }));
    this.on(window, "pointerup", () => this.released());
    this.on(window, "pointercancel", () => this.released());
  }

  /** To the end, following it from then on (the reader's own new message). */
  toEnd(): void {
    this.following = true;
    if (fromEnd(this.list) > 0) this.list.scrollTop = this.list.scrollHeight;
    this.lastTop = this.list.scrollTop;
  }

  dispose(): void {
    this.observer.disconnect();
    for (const remove of this.removers.splice(0)) remove();
  }

  private on(target: EventTarget, type: string, handler: (e: Event) => void, capture = false): void {
    target.addEventListener(type, handler, { passive: true, capture });
    this.removers.push(() => target.removeEventListener(type, handler, { capture }));
  }

  /** The first row reaching into the view: a group's rows, or a row of its own (the reply being received). */
  private findAnchor(): { row: Element; at: number } | null {
    const top = this.list.getBoundingClientRect().top;
    for (const child of this.content.children) {
      if (child.getBoundingClientRect().bottom <= top) continue;
      const rows = child.classList.contains(GROUP_CLASS) ? child.children : [child];
      for (const row of rows) {
        // A day's heading goes to another row when older messages of that day come in.
        if (row.classList.contains(DAY_CLASS)) continue;
        // The rows of a group not laid out yet have no place of their own to
        // keep (WebKit gives them stale boxes): the group is about to take its real height.
        if (row.checkVisibility?.({ contentVisibilityAuto: true }) === false) continue;
        const box = row.getBoundingClientRect();
        if (box.bottom > top) return { row, at: this.placeOf(box) };
      }
    }
    return null;
  }

  /**
   * Where a box is in the list's content. A scroll does not change it, even
   * one whose scroll event has not come yet (WebKit's smooth scrolling moves
   * the view between them): only a change of height above it does.
   */
  private placeOf(box: DOMRect): number {
    return box.top - this.list.getBoundingClientRect().top + this.list.scrollTop;
  }

  /** Puts the view back over the reader's row if something above it changed height; whether it did. */
  private keepPlace(): boolean {
    const anchor = this.anchor;
    if (!anchor || !anchor.row.isConnected) return false;
    const at = this.placeOf(anchor.row.getBoundingClientRect());
    const moved = at - anchor.at;
    if (Math.abs(moved) < 0.5) return false;
    // Less above a view near the end leaves it past the end, and the browser
    // moves it back to the end: start from where it was before.
    const list = this.list;
    const from = moved < 0 && fromEnd(list) <= AT_END_PX ? this.lastTop : list.scrollTop;
    list.scrollTop = from + moved;
    this.lastTop = list.scrollTop;
    // The browser rounds the position: what it left undone is made up at the
    // next change, or rows coming in a few at a time would drift the view.
    anchor.at = at - (moved - (list.scrollTop - from));
    return true;
  }

  private scrolled(): void {
    // Moved by a change of height above the reader's row, not by the reader.
    if (!this.following && this.keepPlace()) return;
    const top = this.list.scrollTop;
    // Only the reader moves the view up; growth below leaves it where it was,
    // and a list that got shorter is still at its end.
    if (!this.held) {
      if (fromEnd(this.list) <= AT_END_PX) this.following = true;
      else if (top < this.lastTop) this.following = false;
    }
    const moved = top !== this.lastTop;
    this.lastTop = top;
    // The event of the list's own correction keeps the anchor, with the part
    // of the correction the browser's rounding left for the next one.
    if (this.following) this.anchor = null;
    else if (moved || !this.anchor?.row.isConnected) this.anchor = this.findAnchor();
  }

  /** A wheel turned up lets go at once, before its first scroll event: the next piece of a reply must not pull the view back under it. */
  private wheeled(e: WheelEvent): void {
    if (e.deltaY < 0 && this.list.scrollTop > 0) this.following = false;
  }

  /** On release the view follows when it is at the end, or when it followed before and was not moved up meanwhile. */
  private released(): void {
    const held = this.held;
    if (!held) return;
    this.held = null;
    this.lastTop = this.list.scrollTop;
    if (fromEnd(this.list) <= AT_END_PX || (held.following && this.list.scrollTop >= held.top)) this.toEnd();
    else this.following = false;
  }
}
