// The skills that the current chat mode has, opened from the message list.

import { useEffect, useState } from "react";
import { useT } from "../../i18n";
import { call } from "../../native/commands";
import {
  groupSkills,
  loadMySkills,
  uninstallMySkill,
  type GatewaySkillSource,
  type SkillEntry,
} from "../../platform_api/skills";

export interface MySkillsViewProps {
  mode: string;
  /** The server route: its connection state and its uninstall. */
  server: { connected: boolean; uninstallSkill(name: string, agentType?: string): Promise<void> };
  gateway: GatewaySkillSource | null;
  onBack: () => void;
  serverUrl: string;
  authToken: string;
  userId: string;
  locale: string;
}

function shownName(skill: SkillEntry, locale: string): string {
  return skill.locales?.[locale]?.displayName || skill.name;
}

function shownDescription(skill: SkillEntry, locale: string): string {
  return skill.locales?.[locale]?.description || skill.description;
}

const CARD = { background: "#fff", borderRadius: 8, padding: "10px 12px", marginBottom: 8, border: "1px solid #EDE8E2" };
const HEADING = { fontSize: 13, fontWeight: 600, color: "#A09080", borderBottom: "1px solid #EDE8E2", padding: "6px 0", margin: "16px 0 8px" };

export function MySkillsView({ mode, server, gateway, onBack, serverUrl, authToken, userId, locale }: MySkillsViewProps) {
  const t = useT();
  // The list with what it was loaded for: a list of other inputs is still loading.
  const [loaded, setLoaded] = useState<{ for: unknown[]; skills: SkillEntry[] } | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);
  const [problem, setProblem] = useState<{ name: string; error: string } | null>(null);
  const inputs = [mode, gateway, serverUrl, authToken];
  const loading = !loaded || loaded.for.some((v, i) => v !== inputs[i]);
  const skills = loading ? [] : loaded.skills;
  const setSkills = (change: (list: SkillEntry[]) => SkillEntry[]) =>
    setLoaded((l) => (l ? { ...l, skills: change(l.skills) } : l));

  useEffect(() => {
    // A load begun before a change of mode must not fill the newer list.
    let live = true;
    void loadMySkills({ mode, gateway, serverUrl, token: authToken }).then((list) => {
      if (live) setLoaded({ for: [mode, gateway, serverUrl, authToken], skills: list });
    });
    return () => {
      live = false;
    };
  }, [mode, gateway, serverUrl, authToken]);

  const uninstall = async (name: string) => {
    setRemoving(name);
    setProblem(null);
    const error = await uninstallMySkill({
      name,
      mode,
      server: server.connected ? server : null,
      serverUrl,
      token: authToken,
      userId,
      removeLocal: (slug, user) => call("clawhub_uninstall", { slug, userId: user }),
    });
    setRemoving(null);
    if (error) setProblem({ name, error });
    else setSkills((list) => list.filter((s) => s.name !== name));
  };

  const { defaults, installed } = groupSkills(mode, skills);
  const showDefaults = mode !== "builtin" || defaults.length > 0;

  return (
    <div className="skills-panel" style={{ background: "#FAF8F5", flex: 1, overflowY: "auto", padding: "16px 24px" }}>
      <div className="skills-header" style={{ display: "flex", alignItems: "center", gap: 12 }}>
        <button type="button" className="skills-back-btn" onClick={onBack}>
          ← {t("chat.backToChat")}
        </button>
        <h2 className="skills-title" style={{ margin: 0 }}>
          {t("chat.mySkills")}
        </h2>
      </div>
      {loading ? (
        <div className="skills-loading" role="status">
          <span className="spinner" /> {t("skills.loadingSkills")}
        </div>
      ) : (
        <>
          {showDefaults && (
            <section>
              <h3 style={HEADING}>{mode === "builtin" ? t("chat.defaultSkills") : t("chat.openclawBuiltinTools")}</h3>
              <p style={{ fontSize: 12, color: "#A09080", margin: "0 0 8px" }}>{t("chat.defaultSkillsDesc")}</p>
              {defaults.length === 0 ? (
                <div style={{ fontSize: 13, color: "#A09080" }}>{mode === "openclaw" ? "chat, terminal, browser, ..." : "--"}</div>
              ) : (
                defaults.map((s) => (
                  <div style={CARD} key={s.name}>
                    <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
                      <span aria-hidden="true">{s.emoji}</span>
                      <span style={{ fontWeight: 600 }}>{shownName(s, locale)}</span>
                      <span style={{ color: "#22c55e", fontSize: 11 }}>{t("skills.bundledReadonly")}</span>
                    </div>
                    <div style={{ fontSize: 12, color: "#8A7A6A", marginTop: 4 }}>{shownDescription(s, locale)}</div>
                  </div>
                ))
              )}
            </section>
          )}
          <section>
            <h3 style={HEADING}>{t("chat.installedSkills")}</h3>
            {installed.length === 0 ? (
              <div style={{ fontSize: 13, color: "#A09080" }}>{t("chat.noInstalledSkills")}</div>
            ) : (
              installed.map((s) => (
                <div style={CARD} key={s.name}>
                  <div style={{ display: "flex", alignItems: "center", gap: 6 }}>
                    <span aria-hidden="true">{s.emoji}</span>
                    <span style={{ fontWeight: 600 }}>{shownName(s, locale)}</span>
                    {s.version && <span style={{ fontSize: 11, color: "#A09080" }}>v{s.version}</span>}
                    <span style={{ flex: 1 }} />
                    <button
                      type="button"
                      className="skill-uninstall-btn"
                      disabled={removing !== null}
                      aria-busy={removing === s.name}
                      onClick={() => void uninstall(s.name)}
                      style={{ border: "1px solid #f87171", color: "#f87171", background: "transparent", borderRadius: 6 }}
                    >
                      {removing === s.name ? <span className="spinner" /> : t("skills.uninstall")}
                    </button>
                  </div>
                  <div style={{ fontSize: 12, color: "#8A7A6A", marginTop: 4 }}>{shownDescription(s, locale)}</div>
                  {problem?.name === s.name && (
                    <div role="alert" style={{ fontSize: 12, color: "#dc2626", marginTop: 4 }}>
                      {problem.error}
                    </div>
                  )}
                </div>
              ))
            )}
          </section>
        </>
      )}
    </div>
  );
}
