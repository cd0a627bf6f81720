// Day counts and calendar steps. One function counts days everywhere, so two
// views never disagree on "how many days"; calendar steps follow the local
// calendar (31 January plus one month is the end of February, not 3 March).

import { addDays, addMonths, addYears } from "date-fns";

export const DAY_MS = 86_400_000;

/**
 * The days in `ms` milliseconds, in days of 86,400,000 ms: "floor" counts only
 * whole days, "ceil" counts a started day as one. Negative spans count the
 * same way (ceil of -1.5 days is -1).
 */
export function dayCount(ms: number, rounding: "floor" | "ceil"): number {
  const days = ms / DAY_MS;
  // `+ 0` turns the -0 of Math.ceil(-0.5) into 0.
  return (rounding === "floor" ? Math.floor(days) : Math.ceil(days)) + 0;
}

/**
 * Which day together it is `now` for an account made at `createdAt`: the first
 * 24 hours are day 1, the next day 2, and so on. The sidebar, the today screen
 * and the memory view all show this number; a clock behind the account's
 * creation still says day 1.
 */
export function companionDay(createdAt: number, now: number = Date.now()): number {
  return Math.max(1, dayCount(now - createdAt, "floor") + 1);
}

export type CalendarStep = "day" | "month" | "year";

/** `start` (ms since 1970) plus one calendar day, month or year in local time. */
export function addCalendarStep(start: number, step: CalendarStep): number {
  const date = new Date(start);
  switch (step) {
    case "day":
      return addDays(date, 1).getTime();
    case "month":
      return addMonths(date, 1).getTime();
    case "year":
      return addYears(date, 1).getTime();
  }
}

/**
 * The times the platform may sensibly send: an account, a plan or an order
 * outside these years is a fault of the answer, and shown it would read
 * "Invalid Date" or a day count of hundreds of digits.
 */
export const EARLIEST_TIME = Date.UTC(2000, 0, 1);
export const LATEST_TIME = Date.UTC(2200, 0, 1);

/** `ms` when it is a time within the sane range, else null. */
export function saneMillis(ms: unknown): number | null {
  return typeof ms === "number" && ms >= EARLIEST_TIME && ms < LATEST_TIME ? ms : null;
}

/**
 * A time value as milliseconds since 1970: a number as it is, an ISO text
 * parsed; anything else, and any time outside the sane range, null.
 */
export function toMillis(value: unknown): number | null {
  if (typeof value === "number") return saneMillis(value);
  if (typeof value === "string" && value.trim() !== "") return saneMillis(Date.parse(value));
  return null;
}
