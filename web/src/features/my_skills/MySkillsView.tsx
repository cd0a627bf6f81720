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
import { PanelHeader } from "../../ui/PanelHeader";
import "./my_skills.css";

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
    <div className="skills-panel my-skills">
      <PanelHeader
        className="skills-header my-skills-header"
        titleClassName="skills-title my-skills-title"
        title={t("chat.mySkills")}
        lead={
          <button type="button" className="skills-back-btn" onClick={onBack}>
            ← {t("chat.backToChat")}
          </button>
        }
      />
      {loading ? (
        <div className="skills-loading" role="status">
          <span className="spinner" /> {t("skills.loadingSkills")}
        </div>
      ) : (
        <>
          {showDefaults && (
            <section>
              <h3 className="my-skills-heading">{mode === "builtin" ? t("chat.defaultSkills") : t("chat.openclawBuiltinTools")}</h3>
              <p className="my-skills-intro">{t("chat.defaultSkillsDesc")}</p>
              {defaults.length === 0 ? (
                <div className="my-skills-none">{mode === "openclaw" ? "chat, terminal, browser, ..." : "--"}</div>
              ) : (
                defaults.map((s) => (
                  <div className="my-skills-card" key={s.name}>
                    <div className="my-skills-row">
                      <span aria-hidden="true">{s.emoji}</span>
                      <span className="my-skills-name">{shownName(s, locale)}</span>
                      <span className="my-skills-bundled">{t("skills.bundledReadonly")}</span>
                    </div>
                    <div className="my-skills-desc">{shownDescription(s, locale)}</div>
                  </div>
                ))
              )}
            </section>
          )}
          <section>
            <h3 className="my-skills-heading">{t("chat.installedSkills")}</h3>
            {installed.length === 0 ? (
              <div className="my-skills-none">{t("chat.noInstalledSkills")}</div>
            ) : (
              installed.map((s) => (
                <div className="my-skills-card" key={s.name}>
                  <div className="my-skills-row">
                    <span aria-hidden="true">{s.emoji}</span>
                    <span className="my-skills-name">{shownName(s, locale)}</span>
                    {s.version && <span className="my-skills-version">v{s.version}</span>}
                    <span className="my-skills-gap" />
                    <button
                      type="button"
                      className="skill-uninstall-btn my-skills-uninstall"
                      disabled={removing !== null}
                      aria-busy={removing === s.name}
                      onClick={() => void uninstall(s.name)}
                    >
                      {removing === s.name ? <span className="spinner" /> : t("skills.uninstall")}
                    </button>
                  </div>
                  <div className="my-skills-desc">{shownDescription(s, locale)}</div>
                  {problem?.name === s.name && (
                    <div role="alert" className="my-skills-problem">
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
