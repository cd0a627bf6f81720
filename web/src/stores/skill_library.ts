// The skill library as last loaded, kept per user while the page runs, so that
// reopening the skills view shows it at once. A user's list is dropped when
// that user logs out: the next user never sees it.

import { create } from "zustand";
import type { LibrarySkill } from "../platform_api/skill_library";
import { useAuth } from "./auth";

export interface SkillLibraryState {
  /** user id ("" for nobody logged in) -> the last list. */
  lists: Record<string, LibrarySkill[]>;
}

export interface SkillLibraryActions {
  /** The user's list as last loaded, or null. */
  cached(userId: string): LibrarySkill[] | null;
  cache(userId: string, skills: LibrarySkill[]): void;
  /**
   * Changes a user's list as it is now. A list no longer kept (its user has
   * logged out) stays gone: an answer that comes after must not leave an empty
   * list that would be shown, and never loaded, at that user's next visit.
   */
  update(userId: string, change: (skills: LibrarySkill[]) => LibrarySkill[]): void;
  drop(userId: string): void;
}

export const useSkillLibrary = create<SkillLibraryState & SkillLibraryActions>()((set, get) => ({
  lists: {},
  cached: (userId) => get().lists[userId] ?? null,
  cache: (userId, skills) => set((s) => ({ lists: { ...s.lists, [userId]: skills } })),
  update(userId, change) {
    const now = get().cached(userId);
    if (now !== null) get().cache(userId, change(now));
  },
  drop: (userId) =>
    set((s) => {
      if (!(userId in s.lists)) return s;
      const lists = { ...s.lists };
      delete lists[userId];
      return { lists };
    }),
}));

// A logout (or a login as someone else) drops the previous user's list.
useAuth.subscribe((state, previous) => {
  if (state.userId !== previous.userId) useSkillLibrary.getState().drop(previous.userId);
});
