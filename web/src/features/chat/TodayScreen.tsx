// The greeting shown instead of an empty chat once a day: the mascot, the
// weather and a few first messages to tap.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useT, type TranslationKey } from "../../i18n";
import { fetchWeather, type Weather } from "../../platform_api/usage";
import { Mascot } from "../../ui/Mascot";
import { onFocusChat } from "./chat_focus";
import "./chat.css";

export function greetingKey(hour: number): TranslationKey {
  if (hour >= 6 && hour < 11) return "today.morning";
  if (hour >= 11 && hour < 14) return "today.noon";
  if (hour >= 14 && hour < 18) return "today.afternoon";
  if (hour >= 18 && hour < 23) return "today.evening";
  return "today.lateNight";
}

export interface Suggestion {
  key: string;
  label: TranslationKey;
  message: string;
}

const SUGGESTIONS: Record<string, Suggestion> = {
  weather: { key: "weather", label: "today.suggestWeather", message: "今天天气怎么样？" },
  news: { key: "news", label: "today.suggestNews", message: "帮我看看今天有什么重要新闻" },
  email: { key: "email", label: "today.suggestEmail", message: "帮我查看最近的邮件" },
  reminder: { key: "reminder", label: "today.suggestReminder", message: "帮我设一个提醒" },
  search: { key: "search", label: "today.suggestSearch", message: "帮我搜索一下" },
  tomorrow: { key: "tomorrow", label: "today.suggestTomorrow", message: "帮我规划一下明天的安排" },
};

export function suggestionsFor(hour: number): Suggestion[] {
  let keys: string[];
  if (hour >= 6 && hour < 10) keys = ["weather", "news", "email"];
  else if (hour >= 10 && hour < 14) keys = ["email", "reminder", "weather"];
  else if (hour >= 14 && hour < 18) keys = ["reminder", "search", "email"];
  else keys = ["tomorrow", "reminder", "news"];
  return keys.map((k) => SUGGESTIONS[k]);
}

const SIGNS: Record<string, string> = {
  Clear: "☀️",
  Rain: "🌧",
  Cloudy: "☁️",
  Snow: "❄️",
  Thunderstorms: "⛈",
};

export function weatherSign(code: string): string {
  return Object.hasOwn(SIGNS, code) ? SIGNS[code] : "🌤";
}

export function TodayScreen({
  companionDays,
  onSuggestion,
  onJustChat,
  serverUrl,
  authToken,
}: {
  companionDays: number | null;
  onSuggestion: (message: string) => void;
  onJustChat: () => void;
  serverUrl: string;
  authToken: string;
}) {
  const t = useT();
  const [weather, setWeather] = useState<Weather | null>(null);
  const [hour] = useState(() => new Date().getHours());
  const justChat = useRef<HTMLButtonElement>(null);

  // Enter goes on to the chat; Tab reaches the suggestions.
  useEffect(() => {
    const active = document.activeElement;
    if (!active || active === document.body) justChat.current?.focus();
  }, []);
  // A view over it closed: the keyboard comes back here too.
  useLayoutEffect(() => onFocusChat(() => justChat.current?.focus()), []);

  useEffect(() => {
    if (!serverUrl || !authToken) return;
    let live = true;
    void fetchWeather(authToken, serverUrl).then((answer) => live && setWeather(answer));
    return () => {
      live = false;
    };
  }, [serverUrl, authToken]);

  return (
    <div className="today-screen">
      <div className="today-hero">
        <Mascot size={64} state="happy" />
        <h1 className="today-greeting">{t(greetingKey(hour))}</h1>
        <p className="today-subtitle">{t("today.question")}</p>
        {companionDays !== null && companionDays > 0 && (
          <p className="today-companion">{t("today.companionDays", { days: companionDays })}</p>
        )}
      </div>
      <div className="today-card">
        {weather && (
          <>
            <div className="today-weather-section">
              <div className="today-weather-row">
                <span className="today-weather-city">
                  {weather.city} · {t("today.todayLabel")}
                </span>
                <span className="today-weather-emoji" aria-hidden="true">
                  {weatherSign(weather.conditionCode)}
                </span>
              </div>
              <div className="today-weather-condition">
                {weather.condition}，{weather.temperature}°C
              </div>
              <div className="today-stats">
                {[
                  [`${weather.temperatureMin}°`, t("today.tempMin")],
                  [`${weather.temperatureMax}°`, t("today.tempMax")],
                  [`${weather.humidity}%`, t("today.humidity")],
                  [String(weather.windSpeed), t("today.wind")],
                ].map(([value, name]) => (
                  <div className="today-stat" key={name}>
                    <div className="today-stat-value">{value}</div>
                    <div className="today-stat-label">{name}</div>
                  </div>
                ))}
              </div>
            </div>
            <div className="today-card-divider" />
          </>
        )}
        <div className="today-chips">
          {suggestionsFor(hour).map((s) => (
            <button type="button" className="today-chip" key={s.key} onClick={() => onSuggestion(s.message)}>
              {t(s.label)}
            </button>
          ))}
          <button type="button" className="today-chip" onClick={onJustChat} ref={justChat}>
            {t("today.justChat")}
          </button>
        </div>
      </div>
    </div>
  );
}
