// The built-in mode's model section: the free models or the user's own key.

import { useId } from "react";
import { useT } from "../../i18n";
import { Field } from "../../ui/Field";
import { MODELS, PROVIDERS, type EditPending, type Pending } from "./pending";
import { Section } from "./Section";

export function ModelSection({ pending, edit }: { pending: Pending; edit: EditPending }) {
  const t = useT();
  const id = useId();
  return (
    <Section title="settings.model">
      <div className="settings-submode-row">
        {(["free", "byok"] as const).map((sub) => (
          <button
            key={sub}
            type="button"
            className={"settings-submode-btn" + (pending.builtinSubMode === sub ? " active" : "")}
            aria-pressed={pending.builtinSubMode === sub}
            onClick={() => edit("builtinSubMode", sub)}
          >
            <span className="settings-submode-main">
              {t(sub === "free" ? "modes.builtinFree" : "modes.builtinByok")}
            </span>
            {sub === "free" && (
              <span className="settings-submode-sub">
                {t("modes.builtinFreeDesc")}
              </span>
            )}
          </button>
        ))}
      </div>
      {pending.builtinSubMode === "free" ? (
        <select
          className="settings-select"
          value={pending.selectedModel}
          onChange={(e) => edit("selectedModel", e.target.value)}
          aria-label={t("settings.model")}
        >
          {MODELS.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>
      ) : (
        <>
          <Field htmlFor={`${id}-provider`} label={t("settings.provider")}>
            <select
              id={`${id}-provider`}
              className="settings-select"
              value={pending.provider}
              onChange={(e) => edit("provider", e.target.value)}
            >
              {PROVIDERS.map((p) => (
                <option key={p.value} value={p.value}>
                  {p.label}
                </option>
              ))}
            </select>
          </Field>
          <Field htmlFor={`${id}-apikey`} label={t("settings.apiKey")}>
            <input
              id={`${id}-apikey`}
              className="settings-input"
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder={t("settings.apiKeyPlaceholder")}
              value={pending.apiKey}
              onChange={(e) => edit("apiKey", e.target.value)}
            />
          </Field>
        </>
      )}
    </Section>
  );
}
