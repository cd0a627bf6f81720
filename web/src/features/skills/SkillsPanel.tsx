// The skills view: the platform's library by category with search, install
// and uninstall for the built-in assistant, one skill in detail with its
// settings form, and the ways of adding a skill of one's own.

import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { useT, type Translate } from "../../i18n";
import { Latest } from "../../lib/latest";
import { fetchLibrary, installSkill, uninstallSkill, type LibrarySkill, type SkillsContext } from "../../platform_api/skill_library";
import { useAuth } from "../../stores/auth";
import { useSettings } from "../../stores/settings";
import { useSkillLibrary } from "../../stores/skill_library";
import { failureText } from "../../ui/failure_text";
import type { SkillConfigConnection } from "./config_form";
import {
  agentsShown,
  CATEGORIES,
  environmentLabel,
  featuredSkills,
  groupIcon,
  groupSkills,
  groupTitle,
  installedAgentTypes,
  installQuestion,
  isInstalledShown,
  MEMBER_SKILLS,
  riskyPermissions,
  shownDescription,
  shownFunctionDescription,
  shownName,
  TRUST,
  trustLevel,
  withEntry,
  withInstalled,
  withUninstalled,
} from "./library";
import SkillDetail from "./SkillDetail";
import { PanelHeader } from "../../ui/PanelHeader";
import "./skills.css";

const AddSkill = lazy(() => import("./AddSkill"));

const NO_SKILLS: LibrarySkill[] = [];

export interface SkillsPanelProps {
  onClose: () => void;
  /** The platform server's WebSocket address. */
  serverUrl: string;
  authToken: string;
  /** The server connection, for the settings of installed skills (none: no settings form). */
  ws: SkillConfigConnection | null;
  /** Opens the maker's trading-analysis service in place of this view (none: its card is not shown). */
  onOpenBacktest?: () => void;
}

export function agentNames(t: Translate, agents: string[]): string {
  return agentsShown(agents)
    .map((a) => (a === "builtin" ? t("skills.builtinAgent") : t("skills.openclawAgent")))
    .join(", ");
}

export default function SkillsPanel({ onClose, serverUrl, authToken, ws, onOpenBacktest }: SkillsPanelProps) {
  const t = useT();
  const locale = useSettings((s) => s.locale);
  const userId = useAuth((s) => s.userId);
  // The cache is the list shown: it outlives the view, one list per user.
  const cached = useSkillLibrary((s) => s.lists[userId] ?? null);
  const list = cached ?? NO_SKILLS;
  const [loadingFor, setLoadingFor] = useState<number | null>(null);
  const [reloads, setReloads] = useState(0);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [category, setCategory] = useState("all");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [requests] = useState(() => new Latest());

  const ctx: SkillsContext = useMemo(() => ({ serverUrl, token: authToken }), [serverUrl, authToken]);

  // The cached list shows at once; the refresh button (and an added skill)
  // asks the platform again.
  const wantLoad = reloads > 0 || cached === null;
  const loading = wantLoad && loadingFor !== reloads;
  useEffect(() => {
    if (!wantLoad) return;
    const ticket = requests.next();
    const forUser = userId;
    void fetchLibrary(ctx).then((result) => {
      if (!requests.isCurrent(ticket)) return;
      setLoadingFor(reloads);
      if (!result.ok) {
        console.warn("[SkillsPanel] library fetch failed:", result.error);
        setLoadError(failureText(t, result, ""));
        return;
      }
      setLoadError(null);
      useSkillLibrary.getState().cache(forUser, result.skills);
    });
    return () => requests.invalidate();
    // t changes with the language only; the text is taken when the answer comes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wantLoad, reloads, ctx, userId, requests]);

  function refresh() {
    setReloads((n) => n + 1);
  }

  function setBoth(next: (skills: LibrarySkill[]) => LibrarySkill[]) {
    useSkillLibrary.getState().update(userId, next);
  }

  async function install(skill: LibrarySkill) {
    setActionError(null);
    const risky = riskyPermissions(skill);
    if (risky.length > 0 && !window.confirm(installQuestion(skill, risky))) return;
    setBoth((skills) => withInstalled(skills, skill.name));
    const result = await installSkill(ctx, skill.name);
    if (result.ok) return;
    setBoth((skills) => withEntry(skills, skill));
    setActionError(`${shownName(skill, locale)}: ${failureText(t, result, t("errors.notConfirmed"))}`);
  }

  async function uninstall(skill: LibrarySkill) {
    setActionError(null);
    setBoth((skills) => withUninstalled(skills, skill.name));
    const result = await uninstallSkill(ctx, skill.name);
    if (result.ok) return;
    setBoth((skills) => withEntry(skills, skill));
    setActionError(`${shownName(skill, locale)}: ${failureText(t, result, t("errors.notConfirmed"))}`);
  }

  const detail = selected ? list.find((s) => s.name === selected) : undefined;
  if (detail) {
    return (
      <SkillDetail
        skill={detail}
        locale={locale}
        ws={ws}
        error={actionError}
        onBack={() => {
          setSelected(null);
          setActionError(null);
        }}
        onInstall={() => void install(detail)}
        onUninstall={() => void uninstall(detail)}
      />
    );
  }

  const groups = groupSkills(list, category, search);
  const featured = featuredSkills(list);
  const plain = search === "" && category === "all";

  return (
    <div className="skills-panel">
      <PanelHeader
        className="skills-header"
        titleClassName="skills-title"
        title={t("skills.title")}
        lead={
          <button type="button" className="skills-back-btn" onClick={onClose}>
            {"← " + t("skills.back")}
          </button>
        }
        trail={
          <button type="button" className="skills-refresh-btn" onClick={refresh} title={t("skills.refresh")} disabled={loading}>
            {t("skills.refresh")}
          </button>
        }
      />

      <div className="skills-content" aria-busy={loading}>
        {authToken !== "" && (
          <div className="skills-register-bar">
            <button type="button" className="skills-register-btn" onClick={() => setAdding(true)}>
              {t("skills.addSkill")}
            </button>
          </div>
        )}
        {(loadError || actionError) && (
          <div className="register-skill-error skills-list skills-load-error" role="alert">
            {actionError ?? t("errors.loadFailed", { detail: loadError ?? "" })}
          </div>
        )}
        {loading && list.length === 0 ? (
          <div className="skills-loading">
            <span className="spinner" aria-hidden="true" />
            {t("skills.loadingLibrary")}
          </div>
        ) : list.length === 0 ? (
          <div className="skills-empty">
            <span className="skills-empty-icon" aria-hidden="true">
              ?
            </span>
            {t("skills.noSkillsAvailable")}
          </div>
        ) : (
          <>
            {plain && onOpenBacktest && (
              <section className="skills-featured-section skills-pro">
                <h3 className="skills-featured-title">专业工作台</h3>
                <button type="button" className="skills-pro-card skills-pro-entry" onClick={onOpenBacktest}>
                  <span className="skills-pro-emoji" aria-hidden="true">
                    📈
                  </span>
                  <span className="skills-pro-text">
                    <span className="skills-pro-name">泽朵量化研究台</span>
                    <span className="skills-pro-line">策略回测 · 历史行情复盘</span>
                    <span className="skills-pro-line">用对话描述策略，AI 帮你验证</span>
                  </span>
                  <span aria-hidden="true">›</span>
                </button>
                <div className="skills-pro-more">+ 更多专业工具即将上线</div>
              </section>
            )}
            {plain && featured.length > 0 && (
              <section className="skills-featured-section">
                <h3 className="skills-featured-title">{t("skills.featured")}</h3>
                <div className="skills-featured-scroll">
                  {featured.map((skill) => (
                    <button key={skill.name} type="button" className="skills-featured-card" onClick={() => setSelected(skill.name)}>
                      <div className="skills-featured-emoji" aria-hidden="true">
                        {skill.emoji || "📦"}
                      </div>
                      <div className="skills-featured-name">{shownName(skill, locale)}</div>
                      <div className="skills-featured-desc">{shownDescription(skill, locale)}</div>
                      {skill.installCount > 0 && <div className="skill-install-count">{"↓ " + skill.installCount}</div>}
                    </button>
                  ))}
                </div>
              </section>
            )}

            <div className="skills-search-bar">
              <input
                className="skills-search-input"
                type="search"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                placeholder={t("skills.searchPlaceholder")}
                aria-label={t("skills.searchPlaceholder")}
              />
              {search !== "" && (
                <button type="button" className="skills-search-clear" onClick={() => setSearch("")} aria-label={t("a11y.clearSearch")}>
                  ×
                </button>
              )}
            </div>
            <div className="skills-category-bar" role="group">
              {CATEGORIES.map((c) => (
                <button
                  key={c.key}
                  type="button"
                  className={"skills-category-chip" + (category === c.key ? " skills-category-chip-active" : "")}
                  aria-pressed={category === c.key}
                  onClick={() => setCategory(c.key)}
                >
                  {c.icon + " " + c.label}
                </button>
              ))}
            </div>

            <div className="skills-list">
              {groups.length === 0 ? (
                <div className="skills-empty">{t("skills.noMatch")}</div>
              ) : (
                groups.map((group) => (
                  <section key={group.category ?? "*"} aria-label={group.category ? groupTitle(group.category) : undefined} className="skills-group">
                    {group.category && (
                      <h3 className="skills-group-header">
                        {groupIcon(group.category) + " " + groupTitle(group.category)}
                        <span className="skills-group-count">{group.skills.length}</span>
                      </h3>
                    )}
                    {group.skills.map((skill) => (
                      <SkillCard
                        key={skill.name}
                        skill={skill}
                        locale={locale}
                        t={t}
                        onOpen={() => setSelected(skill.name)}
                        onInstall={() => void install(skill)}
                      />
                    ))}
                  </section>
                ))
              )}
            </div>
          </>
        )}
      </div>

      {adding && (
        <Suspense fallback={null}>
          <AddSkill
            ctx={ctx}
            onClose={() => setAdding(false)}
            onAdded={() => {
              // The platform's list now holds the new skill: load it again.
              refresh();
            }}
          />
        </Suspense>
      )}
    </div>
  );
}

function SkillCard(props: { skill: LibrarySkill; locale: string; t: Translate; onOpen: () => void; onInstall: () => void }) {
  const { skill, locale, t } = props;
  const trust = TRUST[trustLevel(skill)];
  const installedFor = installedAgentTypes(skill);
  const name = shownName(skill, locale);
  return (
    // The whole card opens the detail on a click; its name is the button for the keyboard.
    <article className="skill-card skill-card-openable" onClick={props.onOpen}>
      <div className="skill-card-header">
        <div className="skill-name-row">
          {skill.emoji && (
            <span className="skill-emoji" aria-hidden="true">
              {skill.emoji}
            </span>
          )}
          <button
            type="button"
            className="skill-name skill-name-button"
            onClick={(e) => {
              e.stopPropagation();
              props.onOpen();
            }}
          >
            {name}
          </button>
          {skill.version && <span className="skill-version">{"v" + skill.version}</span>}
          {skill.visibility === "private" && <span className="skill-private-badge">{t("skills.private")}</span>}
          {MEMBER_SKILLS.has(skill.name) && <span className="skill-member-badge">会员专属</span>}
          {skill.skillType && (
            <span className={skill.skillType === "system" ? "skill-env-tag skill-kind-system" : "skill-env-tag skill-kind-knowledge"}>
              {t(skill.skillType === "system" ? "skills.systemSkill" : "skills.knowledgeSkill")}
            </span>
          )}
          {skill.name.startsWith("desktop-") && (
            <span className="skill-env-tag skill-kind-desktop">
              🖥️ Desktop
            </span>
          )}
          {skill.name.startsWith("mcp-") && (
            <span className="skill-env-tag skill-kind-mcp">
              🔌 MCP
            </span>
          )}
        </div>
        {isInstalledShown(skill) ? (
          <span className="skill-installed-badge">{t("skills.installedBadge")}</span>
        ) : (
          <button
            type="button"
            className="skill-install-btn"
            onClick={(e) => {
              e.stopPropagation();
              props.onInstall();
            }}
          >
            {t("skills.install")}
          </button>
        )}
      </div>
      <div className="skill-desc">{shownDescription(skill, locale)}</div>
      <div className="skill-meta">
        <span className="skill-audit-badge" style={{ color: trust.colour, borderColor: trust.colour }}>
          {trust.badge}
        </span>
        <span>{t("skills.compatibleWith") + ": " + agentNames(t, skill.compatibleAgents)}</span>
        {agentsShown(installedFor).length > 0 && <span>{t("skills.installedFor") + ": " + agentNames(t, installedFor)}</span>}
        {skill.environments.length > 0 && (
          <span className="skill-env-tags">
            {skill.environments.map((env) => (
              <span key={env} className="skill-env-tag">
                {environmentLabel(env)}
              </span>
            ))}
          </span>
        )}
        {skill.installCount > 0 && <span className="skill-install-count">{"↓ " + skill.installCount}</span>}
        {skill.author && <span className="skill-author">{t("skills.by") + " " + skill.author}</span>}
      </div>
      {skill.visibility === "private" && (
        <button type="button" className="skill-install-btn" disabled title={t("skills.applyPublishComingSoon")} onClick={(e) => e.stopPropagation()}>
          {t("skills.applyPublish")}
        </button>
      )}
      {skill.functions.length > 0 && (
        <div className="skill-functions-section">
          <ul className="skill-functions-list">
            {skill.functions.map((fn) => (
              <li key={fn.name} className="skill-function-row">
                <span className="skill-function-name">{fn.name}</span>
                {" - "}
                <span className="skill-function-desc">{shownFunctionDescription(skill, locale, fn)}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </article>
  );
}
