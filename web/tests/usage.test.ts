import { describe, expect, it } from "vitest";
import { fetchUsage, readUsage, readWeather } from "../src/platform_api/usage";

const good = { plan: "free", planExpires: null, isByok: false, planTier: null, quota: { msg: 20 }, daily: { msg: 3 } };

describe("readUsage", () => {
  it("takes an answer whose fields have their types", () => {
    expect(readUsage(good)).toEqual({ plan: "free", planExpires: null, isByok: false, planTier: null, quotaMsg: 20, dailyMsg: 3 });
    expect(readUsage({ ...good, planTier: "day", isByok: undefined })).toMatchObject({ planTier: "day", isByok: false });
  });

  it.each([
    ["an error body", { statusCode: 401, message: "Unauthorized" }],
    ["an ok:false body", { ok: false, error: "expired" }],
    ["no quota", { ...good, quota: undefined }],
    ["a text quota", { ...good, quota: { msg: "10" } }],
    ["a NaN-making daily", { ...good, daily: { msg: null } }],
    ["a missing plan", { ...good, plan: undefined }],
    ["a numeric plan", { ...good, plan: 3 }],
    ["a text isByok", { ...good, isByok: "yes" }],
    ["null", null],
    ["a list", [good]],
  ])("refuses %s", (_name, answer) => {
    expect(readUsage(answer)).toBeNull();
  });

  it("answers null when the body is an error page or the request fails", async () => {
    expect(await fetchUsage("t", "ws://h/ws", async () => "<html>502</html>")).toBeNull();
    expect(await fetchUsage("t", "ws://h/ws", async () => JSON.stringify({ statusCode: 500, message: "x" }))).toBeNull();
    expect(await fetchUsage("t", "ws://h/ws", () => Promise.reject("IO error"))).toBeNull();
    const seen: unknown[] = [];
    const usage = await fetchUsage("tok", "ws://h:3100/ws", async (r) => {
      seen.push(r);
      return JSON.stringify(good);
    });
    expect(usage?.quotaMsg).toBe(20);
    expect(seen).toEqual([{ url: "http://h:3100/api/usage", method: "GET", authToken: "tok" }]);
  });
});

describe("readWeather", () => {
  it("shows only an available answer, with unreadable values as --", () => {
    expect(readWeather({ available: false, city: "x" })).toBeNull();
    expect(readWeather({ available: "true" })).toBeNull();
    expect(readWeather({ available: true, city: "杭州", temperature: 21, humidity: { x: 1 } })).toMatchObject({
      city: "杭州",
      temperature: 21,
      humidity: "--",
      condition: "",
    });
  });
});
