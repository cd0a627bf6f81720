import { dayCount } from "../../lib/time";

/** The "day N together" of the memory's subtitle: whole days since the account was made, at least 1. */
export function memoryDay(createdAt: number, now: number): number {
  return Math.max(1, dayCount(now - createdAt, "floor"));
}
