// One skill in detail: install or uninstall, the settings form of an
// installed skill, its trust level, permissions, functions and facts.

import { useEffect, useId, useState, useSyncExternalStore } from "react";
import { useT } from "../../i18n";
import type { LibrarySkill } from "../../platform_api/skill_library";
import { isChanged, shownValue, SkillConfigForm, type SkillConfigConnection } from "./config_form";
import {
  categoryOf,
  environmentLabel,
  isBundled,
  PERMISSIONS,
  shownDescription,
  shownFunctionDescription,
  shownName,
  TRUST,
  trustLevel,
} from "./library";
import { Field } from "../../ui/Field";
import { PanelHeader } from "../../ui/PanelHeader";
import "./skills.css";

export interface SkillDetailProps {
  skill: LibrarySkill;
  locale: string;
  ws: SkillConfigConnection | null;
  error: string | null;
  onBack: () => void;
  onInstall: () => void;
  onUninstall: () => void;
}

export default function SkillDetail({ skill, locale, ws, error, onBack, onInstall, onUninstall }: SkillDetailProps) {
  const t = useT();
  const trust = TRUST[trustLevel(skill)];
  const installed = skill.installed;

  return (
    <div className="skill-detail-panel">
      <PanelHeader
        className="skill-detail-header"
        titleClassName="skills-title"
        title={t("skillDetail.title")}
        lead={
          <button type="button" className="skills-back-btn" onClick={onBack}>
            {"← " + t("skillDetail.back")}
          </button>
        }
      />
      <div className="skill-detail-content">
        <div className="skill-detail-hero">
          <div className="skill-detail-emoji" aria-hidden="true">
            {skill.emoji || "🔧"}
          </div>
          <div className="skill-detail-name">{shownName(skill, locale)}</div>
          {skill.version && <div className="skill-detail-version">{"v" + skill.version}</div>}
          {skill.author && <div className="skill-detail-author">{"by " + skill.author}</div>}
          <p className="skill-detail-desc">{shownDescription(skill, locale)}</p>
        </div>

        {error && (
          <div className="register-skill-error" role="alert">
            {error}
          </div>
        )}

        <div className="skill-detail-action">
          {installed && isBundled(skill) ? (
            <div className="skill-detail-audit-desc">{t("skills.bundledReadonly")}</div>
          ) : installed ? (
            <button type="button" className="skill-uninstall-btn" onClick={onUninstall}>
              {t("skillDetail.uninstall")}
            </button>
          ) : (
            <button type="button" className="skill-install-btn-lg" onClick={onInstall}>
              {t("skillDetail.install")}
            </button>
          )}
        </div>

        {installed && ws && <SkillSettings key={skill.name} ws={ws} skillName={skill.name} />}

        <section className="skill-detail-section">
          <h3>{t("skillDetail.trustSafety")}</h3>
          <div className="skill-detail-audit" style={{ borderColor: trust.colour }}>
            <strong style={{ color: trust.colour }}>{t(trust.label)}</strong>
            <div className="skill-detail-audit-desc">{t(trust.description)}</div>
          </div>
        </section>

        {skill.permissions.length > 0 && (
          <section className="skill-detail-section">
            <h3>{t("skillDetail.permissions")}</h3>
            {skill.permissions.map((permission) => {
              const known = PERMISSIONS[permission];
              return (
                <div key={permission} className="skill-detail-perm">
                  <div className="skill-detail-perm-label">{known ? t(known.label) : permission}</div>
                  {known && <div className="skill-detail-perm-desc">{t(known.description)}</div>}
                </div>
              );
            })}
          </section>
        )}

        {skill.functions.length > 0 && (
          <section className="skill-detail-section">
            <h3>{t("skillDetail.functions") + " (" + skill.functions.length + ")"}</h3>
            {skill.functions.map((fn) => (
              <div key={fn.name} className="skill-detail-fn">
                <div className="skill-detail-fn-name">{fn.name}</div>
                <div className="skill-detail-fn-desc">{shownFunctionDescription(skill, locale, fn)}</div>
              </div>
            ))}
          </section>
        )}

        <section className="skill-detail-section">
          <h3>{t("skillDetail.info")}</h3>
          <div className="skill-detail-meta-row">
            <span>{t("skillDetail.category")}</span>
            <span>{categoryOf(skill)}</span>
          </div>
          <div className="skill-detail-meta-row">
            <span>{t("skillDetail.environments")}</span>
            <span>{skill.environments.map(environmentLabel).join(", ")}</span>
          </div>
          {skill.installCount > 0 && (
            <div className="skill-detail-meta-row">
              <span>{t("skillDetail.installs")}</span>
              <span>{skill.installCount}</span>
            </div>
          )}
        </section>
      </div>
    </div>
  );
}

function SkillSettings({ ws, skillName }: { ws: SkillConfigConnection; skillName: string }) {
  const t = useT();
  const id = useId();
  const [form] = useState(() => new SkillConfigForm(ws, skillName));
  const state = useSyncExternalStore(form.subscribe, form.snapshot);
  const [shown, setShown] = useState<Record<string, boolean>>({});

  useEffect(() => {
    form.start();
    return () => form.stop();
  }, [form]);

  // No fields known (no answer yet, or a skill without settings): no block.
  if (state.fields.length === 0 && !state.error) return null;
  const changed = isChanged(state);

  return (
    <section className="skill-detail-section" aria-busy={state.loading}>
      <h3>{t("skillDetail.configuration")}</h3>
      <p className="skill-detail-audit-desc">{t("skillDetail.configDesc")}</p>
      {state.error && (
        <div className="register-skill-error" role="alert">
          {state.error}
        </div>
      )}
      {state.loading ? (
        <div>Loading...</div>
      ) : (
        <>
          {state.fields.map((field) => {
            const value = state.edited[field.key];
            const inputId = `${id}-${field.key}`;
            return (
              <Field
                key={field.key}
                htmlFor={inputId}
                className="skill-config-field"
                label={
                  <>
                    {field.label}
                    {field.required && " " + t("skillDetail.configRequired")}
                  </>
                }
              >
                {field.description && <div className="skill-detail-perm-desc">{field.description}</div>}
                <div className="skill-config-row">
                  <input
                    id={inputId}
                    className="settings-input skill-config-input"
                    type={field.secret && !shown[field.key] ? "password" : "text"}
                    autoComplete="off"
                    spellCheck={false}
                    placeholder={field.label}
                    value={shownValue(value)}
                    onChange={(e) => form.edit(field.key, e.target.value)}
                  />
                  {field.secret && (
                    <button
                      type="button"
                      className="skills-refresh-btn"
                      aria-label={t(shown[field.key] ? "a11y.hideValue" : "a11y.showValue")}
                      aria-pressed={shown[field.key] === true}
                      onClick={() => setShown((s) => ({ ...s, [field.key]: !s[field.key] }))}
                    >
                      {shown[field.key] ? "🙈" : "👁"}
                    </button>
                  )}
                </div>
              </Field>
            );
          })}
          {state.fields.length > 0 && (
            <button
              type="button"
              className={`skill-install-btn-lg skill-config-save${changed ? " changed" : ""}${state.savedRecently ? " saved" : ""}`}
              onClick={() => void form.save()}
              disabled={!changed || state.saving}
            >
              {state.savedRecently ? t("skillDetail.configSaved") : t("skillDetail.configSave")}
            </button>
          )}
        </>
      )}
    </section>
  );
}
