// The message list follows its end while the reader is there and stays put
// once they scroll up to read. Whatever changes the height below them (a
// reply growing, the finished row taking the streamed one's place, a picture
// loading, the input growing) a reader at the end stays at the end, and
// nobody else is moved.

/** Within this of the end counts as at the end (fractional scroll positions). */
export const AT_END_PX = 2;

function fromEnd(list: HTMLElement): number {
  return list.scrollHeight - list.clientHeight - list.scrollTop;
}

export class EndFollower {
  private following = true;
  private lastTop = 0;
  /** A button held on the list (its scroll bar dragged, text being selected): where the view was, and whether it followed. */
  private held: { top: number; following: boolean } | null = null;
  private readonly observer: ResizeObserver;
  private readonly removers: Array<() => void> = [];

  /** `list` scrolls; `content` holds everything whose height changes as messages come and grow. */
  constructor(
    private readonly list: HTMLElement,
    content: HTMLElement,
  ) {
    // Sizes are known here, after layout and before the frame is painted: a
    // reader at the end never sees the view away from it.
    this.observer = new ResizeObserver(() => {
      if (this.following && !this.held) this.toEnd();
    });
    this.observer.observe(list);
    this.observer.observe(content);
    this.on(list, "scroll", () => this.scrolled());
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

  private on(target: EventTarget, type: string, handler: (e: Event) => void): void {
    target.addEventListener(type, handler, { passive: true });
    this.removers.push(() => target.removeEventListener(type, handler));
  }

  private scrolled(): void {
    const top = this.list.scrollTop;
    // Only the reader moves the view up; growth below leaves it where it was,
    // and a list that got shorter is still at its end.
    if (!this.held) {
      if (fromEnd(this.list) <= AT_END_PX) this.following = true;
      else if (top < this.lastTop) this.following = false;
    }
    this.lastTop = top;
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
