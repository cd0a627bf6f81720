// The language section: one button per language.

import { LANGUAGES, type EditPending, type Pending } from "./pending";
import { Section } from "./Section";

export function LanguageSection({ pending, edit }: { pending: Pending; edit: EditPending }) {
  return (
    <Section title="settings.language">
      <div className="settings-lang-row">
        {LANGUAGES.map((language) => (
          <button
            key={language.value}
            type="button"
            lang={language.value === "zh" ? "zh-CN" : "en"}
            className={"settings-lang-btn" + (pending.locale === language.value ? " active" : "")}
            aria-pressed={pending.locale === language.value}
            onClick={() => edit("locale", language.value)}
          >
            {language.label}
          </button>
        ))}
      </div>
    </Section>
  );
}
