// The account's usage ("/api/usage") and today's weather ("/api/today-weather").
// `http_fetch` hands back any body whatever its status, so an answer counts
// only when its fields have their types: an error body is no usage.

import { isRecord } from "../lib/values";
import { toMillis } from "../lib/time";
import { platformCall, type FetchText } from "./client";
import { logNoData } from "./shape";

export interface Usage {
  plan: string;
  planExpires: unknown;
  isByok: boolean;
  planTier: string | null;
  /** Messages allowed per day; negative: unlimited. */
  quotaMsg: number;
  /** Messages used today. */
  dailyMsg: number;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function readUsage(answer: unknown): Usage | null {
  if (!isRecord(answer) || typeof answer.plan !== "string" || answer.plan === "") return null;
  if (!isRecord(answer.quota) || !finite(answer.quota.msg)) return null;
  if (!isRecord(answer.daily) || !finite(answer.daily.msg)) return null;
  if (answer.isByok !== undefined && typeof answer.isByok !== "boolean") return null;
  if (answer.planTier !== undefined && answer.planTier !== null && typeof answer.planTier !== "string") return null;
  return {
    plan: answer.plan,
    planExpires: toMillis(answer.planExpires),
    isByok: answer.isByok === true,
    planTier: typeof answer.planTier === "string" ? answer.planTier : null,
    quotaMsg: answer.quota.msg,
    dailyMsg: answer.daily.msg,
  };
}

/** The usage of the account with `token`, or null on any failure. */
export async function fetchUsage(token: string, serverUrl: string, fetchText?: FetchText): Promise<Usage | null> {
  const result = await platformCall({ serverUrl, method: "GET", path: "/api/usage", token, fetchText });
  if (!result.ok) return null;
  const usage = readUsage(result.data);
  if (usage === null) logNoData("[Usage]", "usage");
  return usage;
}

export interface Weather {
  city: string;
  conditionCode: string;
  condition: string;
  temperature: number | string;
  temperatureMin: number | string;
  temperatureMax: number | string;
  humidity: number | string;
  windSpeed: number | string;
}

const shown = (v: unknown): number | string => (finite(v) || typeof v === "string" ? v : "--");
const label = (v: unknown): string => (typeof v === "string" ? v : "");

/** The weather card's answer when it is `available`, else null. */
export function readWeather(answer: unknown): Weather | null {
  if (!isRecord(answer) || answer.available !== true) return null;
  return {
    city: label(answer.city),
    conditionCode: label(answer.conditionCode),
    condition: label(answer.condition),
    temperature: shown(answer.temperature),
    temperatureMin: shown(answer.temperatureMin),
    temperatureMax: shown(answer.temperatureMax),
    humidity: shown(answer.humidity),
    windSpeed: shown(answer.windSpeed),
  };
}

export async function fetchWeather(token: string, serverUrl: string, fetchText?: FetchText): Promise<Weather | null> {
  const result = await platformCall({ serverUrl, method: "GET", path: "/api/today-weather", token, fetchText });
  if (!result.ok) return null;
  // `available` false is an ordinary answer; only a body that is no object is wrong.
  if (!isRecord(result.data)) logNoData("[Weather]", "weather");
  return readWeather(result.data);
}
