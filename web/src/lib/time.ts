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
 * A time value as milliseconds since 1970: a finite number as it is, an ISO
 * text parsed; anything else null.
 */
export function toMillis(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Date.parse(value);
    return Number.isNaN(parsed) ? null : parsed;
  }
  return null;
}
