// The header row of a full view: what leads (a way back), the title, and what
// trails (actions, a close button). Each view keeps its own class family.

import type { ReactNode } from "react";

export function PanelHeader({
  className,
  titleClassName,
  title,
  lead,
  trail,
}: {
  className: string;
  titleClassName?: string;
  title: ReactNode;
  lead?: ReactNode;
  trail?: ReactNode;
}) {
  return (
    <div className={className}>
      {lead}
      <h2 className={titleClassName}>{title}</h2>
      {trail}
    </div>
  );
}
