// The skill library as last loaded, kept per user while the page runs, so that
// reopening the skills view shows it at once. A user's list is dropped when
// that user logs out: the next user never sees it.

import { create } from "zustand";
import type { LibrarySkill } from "../platform_api/skill_library";
import { useAuth } from "./auth";

interface LibraryCache {
  /** user id ("" for nobody logged in) -> the last list. */
  lists: Record<string, LibrarySkill[]>;
}

export const useSkillLibrary = create<LibraryCache>(() => ({ lists: {} }));

export function cachedLibrary(userId: string): LibrarySkill[] | null {
  return useSkillLibrary.getState().lists[userId] ?? null;
}

export function cacheLibrary(userId: string, skills: LibrarySkill[]): void {
  useSkillLibrary.setState((s) => ({ lists: { ...s.lists, [userId]: skills } }));
}

/**
 * Changes a user's list as it is now. A list no longer kept (its user has
 * logged out) stays gone: an answer that comes after must not leave an empty
 * list that would be shown, and never loaded, at that user's next visit.
 */
export function updateLibrary(userId: string, change: (skills: LibrarySkill[]) => LibrarySkill[]): void {
  const now = cachedLibrary(userId);
  if (now !== null) cacheLibrary(userId, change(now));
}

export function dropLibrary(userId: string): void {
  useSkillLibrary.setState((s) => {
    if (!(userId in s.lists)) return s;
    const lists = { ...s.lists };
    delete lists[userId];
    return { lists };
  });
}

// A logout (or a login as someone else) drops the previous user's list.
useAuth.subscribe((state, previous) => {
  if (state.userId !== previous.userId) dropLibrary(previous.userId);
});
