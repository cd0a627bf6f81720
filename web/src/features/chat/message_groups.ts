// The rows of a conversation are drawn in groups of ten, and the browser lays
// out and paints only the groups near the view. A rule on each row worked
// too, but WebKit goes over every such element at each frame while the list
// scrolls: with 500 rows that was a third of each scroll frame.
//
// A group keeps its rows while older pages come in above and new messages
// below: a row moved into another group is drawn anew.

export const GROUP_SIZE = 10;

export interface Group {
  key: string;
  /** The group's rows, `from` up to but not including `to`. */
  from: number;
  to: number;
}

export class MessageGroups {
  // Each message's place in the conversation as first seen; the first one
  // seen is 0, older ones count below it.
  private places = new Map<string, number>();

  split(ids: readonly string[]): Group[] {
    const n = ids.length;
    if (n === 0) return [];
    let anchor = ids.findIndex((id) => this.places.has(id));
    if (anchor < 0) {
      // Another conversation, or one cleared and begun again.
      this.places.clear();
      this.places.set(ids[0], 0);
      anchor = 0;
    }
    const place = new Array<number>(n);
    place[anchor] = this.places.get(ids[anchor])!;
    for (let i = anchor + 1; i < n; i++) {
      const known = this.places.get(ids[i]);
      place[i] = known !== undefined && known > place[i - 1] ? known : place[i - 1] + 1;
    }
    for (let i = anchor - 1; i >= 0; i--) {
      const known = this.places.get(ids[i]);
      place[i] = known !== undefined && known < place[i + 1] ? known : place[i + 1] - 1;
    }
    // Messages gone for good (a conversation cut back) are forgotten.
    if (this.places.size > 2 * n + GROUP_SIZE) this.places.clear();
    for (let i = 0; i < n; i++) this.places.set(ids[i], place[i]);

    const groups: Group[] = [];
    for (let from = 0; from < n; ) {
      const g = Math.floor(place[from] / GROUP_SIZE);
      let to = from + 1;
      while (to < n && Math.floor(place[to] / GROUP_SIZE) === g) to++;
      groups.push({ key: `g${g}`, from, to });
      from = to;
    }
    return groups;
  }
}
