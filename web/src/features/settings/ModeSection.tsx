// The connection mode section: one card per mode.

import { useId } from "react";
import { useT } from "../../i18n";
import { MODES, type EditPending, type Pending } from "./pending";
import { Section } from "./Section";

export function ModeSection({ pending, edit }: { pending: Pending; edit: EditPending }) {
  const t = useT();
  const id = useId();
  return (
    <Section title="settings.connectionMode" headingId={`${id}-settings.connectionMode`}>
      <div className="settings-mode-list" role="radiogroup" aria-labelledby={`${id}-settings.connectionMode`}>
        {MODES.map((mode) => {
          const active = pending.mode === mode.value;
          return (
            <div
              key={mode.value}
              className={"settings-mode-card" + (active ? " active" : "")}
              style={active ? { borderColor: mode.accent } : undefined}
              role="radio"
              aria-checked={active}
              tabIndex={0}
              onClick={() => edit("mode", mode.value)}
              onKeyDown={(e) => {
                if (e.key !== " " && e.key !== "Enter") return;
                e.preventDefault();
                edit("mode", mode.value);
              }}
            >
              <span className="settings-mode-radio">
                <span className="settings-radio-outer" style={active ? { borderColor: mode.accent } : undefined}>
                  {active && <span className="settings-radio-inner" style={{ background: mode.accent }} />}
                </span>
              </span>
              <span className="settings-mode-text">
                <span className="settings-mode-name">
                  {t(mode.name)}
                </span>
                <span className="settings-mode-desc">
                  {t(mode.desc)}
                </span>
              </span>
            </div>
          );
        })}
      </div>
    </Section>
  );
}
