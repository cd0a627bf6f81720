// One titled section of the settings panel.

import { useId, type ReactNode } from "react";
import { useT, type TranslationKey } from "../../i18n";

/** `headingId`: the title's id, for a control inside that is labelled by it. */
export function Section({ title, headingId, children }: { title: TranslationKey; headingId?: string; children: ReactNode }) {
  const t = useT();
  const own = useId();
  const heading = headingId ?? `${own}-${title}`;
  return (
    <section className="settings-section" aria-labelledby={heading}>
      <h3 className="settings-section-title" id={heading}>
        {t(title)}
      </h3>
      {children}
    </section>
  );
}
