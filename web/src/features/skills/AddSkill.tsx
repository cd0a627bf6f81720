// Adding a skill of one's own, as an overlay above the library: the menu of
// the three ways and their forms (an HTTP endpoint, a SKILL.md text, or a
// SKILL.md that the platform's AI writes from a description).

import { useEffect, useId, useRef, useState, type ChangeEvent, type ReactNode } from "react";
import { useT, type Translate } from "../../i18n";
import {
  checkHttpSkill,
  GENERATE_TIMEOUT_MS,
  generateSkillMd,
  registerHttpSkill,
  SKILL_MD_MAX_BYTES,
  uploadSkillMd,
  type GeneratedSkill,
  type HttpSkillForm,
  type SkillsContext,
} from "../../platform_api/skill_library";
import type { FailureKind } from "../../platform_api/client";
import { useDialog } from "../../ui/dialog";
import { failureText } from "../../ui/failure_text";
import "./skills.css";

type View = "menu" | "http" | "skillmd" | "generate";

export interface AddSkillProps {
  ctx: SkillsContext;
  onClose: () => void;
  /** A skill was added: the library reloads. */
  onAdded: () => void;
}

/** What a failed call shows: the platform's refusal, else `prefix` + the failure. */
function refusal(t: Translate, result: { kind: FailureKind; error: string }, prefix: string): string {
  if (result.kind === "server") return result.error || t("errors.notConfirmed");
  // Not a failure: the skill may have been added.
  if (result.kind === "unknown") return failureText(t, result, "");
  return prefix + failureText(t, result, "");
}

export default function AddSkill({ ctx, onClose, onAdded }: AddSkillProps) {
  const t = useT();
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<View>("menu");
  useDialog(box, () => (view === "menu" ? onClose() : setView("menu")));

  const added = () => {
    onAdded();
    setView("menu");
  };

  let body: ReactNode;
  if (view === "http") body = <HttpSkill ctx={ctx} onBack={() => setView("menu")} onAdded={added} />;
  else if (view === "skillmd") body = <SkillMdImport ctx={ctx} onBack={() => setView("menu")} onAdded={added} />;
  else if (view === "generate") body = <GenerateSkill ctx={ctx} onBack={() => setView("menu")} onAdded={added} />;
  else {
    body = (
      <>
        <div className="register-skill-header">
          <button type="button" className="skills-back-btn" onClick={onClose}>
            {"← " + t("skills.back")}
          </button>
          <h2 className="skills-title">{t("skills.addSkillTitle")}</h2>
        </div>
        <div className="register-skill-form">
          {(
            [
              ["http", "🌐", "skills.httpSkill", "skills.httpSkillDesc"],
              ["skillmd", "📝", "skills.skillMd", "skills.skillMdDesc"],
              ["generate", "🤖", "skills.aiGenerate", "skills.aiGenerateDesc"],
            ] as const
          ).map(([target, icon, title, line]) => (
            <button key={target} type="button" className="add-skill-option-card skill-card" onClick={() => setView(target)}>
              <span className="add-skill-option-emoji" aria-hidden="true">
                {icon}
              </span>
              <span>
                <span className="skill-name add-skill-option-line">
                  {t(title)}
                </span>
                <span className="skill-desc add-skill-option-line">
                  {t(line)}
                </span>
              </span>
            </button>
          ))}
        </div>
      </>
    );
  }

  return (
    <div className="register-skill-overlay">
      <div className="register-skill-panel" ref={box} role="dialog" aria-modal="true" aria-label={t("skills.addSkillTitle")} tabIndex={-1}>
        {body}
      </div>
    </div>
  );
}

interface FormProps {
  ctx: SkillsContext;
  onBack: () => void;
  onAdded: () => void;
}

function Header({ back, title }: { back: { label: string; onClick: () => void }; title: string }) {
  return (
    <div className="register-skill-header">
      <button type="button" className="skills-back-btn" onClick={back.onClick}>
        {back.label}
      </button>
      <h2 className="skills-title">{title}</h2>
    </div>
  );
}

function ErrorBox({ error }: { error: string | null }) {
  return error ? (
    <div className="register-skill-error" role="alert">
      {error}
    </div>
  ) : null;
}

function HttpSkill({ ctx, onBack, onAdded }: FormProps) {
  const t = useT();
  const id = useId();
  const [form, setForm] = useState<HttpSkillForm>({ name: "", description: "", endpointUrl: "", functionName: "", functionDescription: "" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = (key: keyof HttpSkillForm) => (e: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) =>
    setForm((f) => ({ ...f, [key]: e.target.value }));

  async function submit() {
    if (busy) return;
    setError(null);
    const problem = checkHttpSkill(form);
    if (problem === "required") return setError("Name, endpoint URL, and at least one function are required.");
    if (problem === "name") return setError("Skill name must contain only lowercase letters, digits, and hyphens.");
    setBusy(true);
    const result = await registerHttpSkill(ctx, form);
    setBusy(false);
    if (result.ok) onAdded();
    else setError(refusal(t, result, "Network error: "));
  }

  const field = (key: keyof HttpSkillForm, label: string, placeholder: string, area = false) => (
    <>
      <label className="register-skill-label" htmlFor={`${id}-${key}`}>
        {label}
      </label>
      {area ? (
        <textarea id={`${id}-${key}`} className="register-skill-textarea" rows={3} placeholder={placeholder} value={form[key]} onChange={set(key)} />
      ) : (
        <input id={`${id}-${key}`} className="register-skill-input" placeholder={placeholder} value={form[key]} onChange={set(key)} spellCheck={false} />
      )}
    </>
  );

  return (
    <>
      <Header back={{ label: "← Back", onClick: onBack }} title="Register External Skill" />
      <form
        className="register-skill-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        noValidate
      >
        <ErrorBox error={error} />
        {field("name", "Skill Name *", "my-skill")}
        {field("description", "Description", "What does this skill do?", true)}
        {field("endpointUrl", "Endpoint URL *", "https://example.com/api/skill")}
        <div className="register-skill-section-title">Function Definition</div>
        {field("functionName", "Function Name *", "do_something")}
        {field("functionDescription", "Function Description", "Describe what this function does")}
        <p className="register-skill-hint">
          Your endpoint will receive POST requests with <code>{'{ "function": "<name>", "args": {...} }'}</code> and should return a JSON
          response.
        </p>
        <button type="submit" className="register-skill-submit" disabled={busy}>
          {busy ? "Registering..." : "Register Skill"}
        </button>
      </form>
    </>
  );
}

const SKILL_MD_SAMPLE = "# skill-name\nA short description of what the skill does.\n\n## functions\n\n### my_function\nWhat it does...";

function SkillMdImport({ ctx, onBack, onAdded }: FormProps) {
  const t = useT();
  const id = useId();
  const [content, setContent] = useState("");
  const [fileName, setFileName] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function choose(e: ChangeEvent<HTMLInputElement>) {
    const file = e.target.files?.[0];
    e.target.value = "";
    if (!file) return;
    setError(null);
    if (file.size > SKILL_MD_MAX_BYTES) return setError(t("errors.fileTooLarge"));
    try {
      setContent(await file.text());
      setFileName(file.name);
    } catch (err) {
      setError("Failed to read file: " + (err instanceof Error && err.message ? err.message : "Unknown error"));
    }
  }

  async function submit() {
    if (busy) return;
    setError(null);
    const text = content.trim();
    if (text === "") return setError(t("skills.contentRequired"));
    setBusy(true);
    const result = await uploadSkillMd(ctx, text);
    setBusy(false);
    if (result.ok) onAdded();
    else setError(refusal(t, result, ""));
  }

  return (
    <>
      <Header back={{ label: "← " + t("skills.back"), onClick: onBack }} title={t("skills.skillMdTitle")} />
      <div className="register-skill-form">
        <ErrorBox error={error} />
        <p className="register-skill-hint">{t("skills.skillMdIntro")}</p>
        <label className="register-skill-file-picker skills-refresh-btn">
          {"📄 " + t("skills.chooseFile")}
          <input type="file" accept=".md,.markdown,.txt,text/markdown,text/plain" onChange={(e) => void choose(e)} className="register-skill-file-input" />
        </label>
        {fileName && <div className="register-skill-hint">{t("skills.fileSelected", { name: fileName })}</div>}
        <label className="register-skill-label" htmlFor={`${id}-content`}>
          {t("skills.skillMdLabel")}
        </label>
        <textarea
          id={`${id}-content`}
          className="register-skill-textarea register-skill-source"
          rows={12}
          placeholder={SKILL_MD_SAMPLE}
          value={content}
          spellCheck={false}
          onChange={(e) => {
            setContent(e.target.value);
            setFileName(null);
          }}
        />
        <p className="register-skill-hint">{t("skills.skillMdHint")}</p>
        <button type="button" className="register-skill-submit" onClick={() => void submit()} disabled={busy}>
          {busy ? t("skills.importing") : t("skills.importBtn")}
        </button>
      </div>
    </>
  );
}

function GenerateSkill({ ctx, onBack, onAdded }: FormProps) {
  const t = useT();
  const id = useId();
  const [description, setDescription] = useState("");
  const [generating, setGenerating] = useState(false);
  const [importing, setImporting] = useState(false);
  const [preview, setPreview] = useState<GeneratedSkill | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Seconds since the generation began: it may take minutes, and a still
  // button would look like a page that hangs.
  const [elapsed, setElapsed] = useState(0);
  useEffect(() => {
    if (!generating) return;
    const started = Date.now();
    const timer = setInterval(() => setElapsed(Math.floor((Date.now() - started) / 1000)), 1000);
    return () => clearInterval(timer);
  }, [generating]);

  async function generate() {
    if (generating) return;
    setError(null);
    const text = description.trim();
    if (text === "") return setError("Please describe the skill you want.");
    setElapsed(0);
    setGenerating(true);
    setPreview(null);
    const result = await generateSkillMd(ctx, text);
    setGenerating(false);
    if (result.ok) setPreview(result.skill);
    else if (result.kind === "timeout") setError(t("skills.generateTimedOut", { minutes: GENERATE_TIMEOUT_MS / 60_000 }));
    else setError(refusal(t, result, "Network error: "));
  }

  async function confirm() {
    if (!preview || importing) return;
    setError(null);
    setImporting(true);
    // Exactly what was generated, whatever the description says now.
    const result = await uploadSkillMd(ctx, preview.content);
    setImporting(false);
    if (result.ok) onAdded();
    else setError(refusal(t, result, "Network error: "));
  }

  return (
    <>
      <Header back={{ label: "← Back", onClick: onBack }} title={t("skills.aiGenerate")} />
      <div className="register-skill-form">
        <ErrorBox error={error} />
        <p className="register-skill-hint">{t("skills.aiGenerateDesc")}</p>
        <label className="register-skill-label" htmlFor={`${id}-description`}>
          {t("skills.description")}
        </label>
        <textarea
          id={`${id}-description`}
          className="register-skill-textarea register-skill-description"
          rows={4}
          placeholder={t("skills.generatePromptPlaceholder")}
          value={description}
          disabled={generating}
          onChange={(e) => setDescription(e.target.value)}
        />
        <button type="button" className="register-skill-submit" onClick={() => void generate()} disabled={generating}>
          {generating ? t("skills.generating") : t("skills.generateBtn")}
        </button>
        {generating && (
          <p className="register-skill-hint register-skill-progress">
            <span className="spinner-small" aria-hidden="true" /> {t("skills.generatingProgress", { seconds: elapsed })}
          </p>
        )}
        {preview && (
          <section aria-label={t("skills.previewTitle")} className="register-skill-preview">
            <div className="register-skill-section-title">{t("skills.previewTitle")}</div>
            <div className="skill-card register-skill-preview-card">
              {preview.parsed.emoji && <div className="register-skill-preview-emoji">{preview.parsed.emoji}</div>}
              <div className="skill-name">{preview.parsed.name}</div>
              <div className="skill-desc">{preview.parsed.description}</div>
            </div>
            <div className="register-skill-label">SKILL.md</div>
            {/* Shown as text: whatever the platform wrote never becomes markup. */}
            <pre className="register-skill-textarea register-skill-preview-source">
              {preview.content}
            </pre>
            <button type="button" className="register-skill-submit register-skill-confirm" onClick={() => void confirm()} disabled={importing}>
              {importing ? t("skills.importing") : t("skills.confirmImport")}
            </button>
          </section>
        )}
      </div>
    </>
  );
}
