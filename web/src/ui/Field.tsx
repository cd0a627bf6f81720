// A labelled field of a form: the label names the control it is for.

import type { ReactNode } from "react";

export function Field({
  htmlFor,
  label,
  className,
  children,
}: {
  htmlFor: string;
  label: ReactNode;
  /** Added to the field's box, for a form's own spacing. */
  className?: string;
  children: ReactNode;
}) {
  return (
    <div className={className ? `settings-field ${className}` : "settings-field"}>
      <label className="settings-label" htmlFor={htmlFor}>
        {label}
      </label>
      {children}
    </div>
  );
}
