// One part of the page that throws while it is drawn shows its fallback
// instead, and the rest of the page goes on: without a boundary a single bad
// reply or answer unmounted the whole screen.

import { Component, type ReactNode } from "react";
import { useT } from "../i18n";

export interface ErrorBoundaryProps {
  children?: ReactNode;
  /** What shows in place of the part that failed. */
  fallback: ReactNode;
  /** Names the part in the log line. */
  name: string;
  /** A new value tries the part again (a new text, another view). */
  resetKey?: unknown;
}

interface ErrorBoundaryState {
  failed: boolean;
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  constructor(props: ErrorBoundaryProps) {
    super(props);
    this.state = { failed: false };
  }

  static getDerivedStateFromError(): ErrorBoundaryState {
    return { failed: true };
  }

  componentDidUpdate(previous: ErrorBoundaryProps): void {
    if (this.state.failed && !Object.is(previous.resetKey, this.props.resetKey)) this.setState({ failed: false });
  }

  componentDidCatch(error: unknown): void {
    console.error(`[Page] ${this.props.name} could not be shown:`, error);
  }

  render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}

/** The fallback of a whole view: a line saying so, and a way back when there is one. */
export function ViewError({ onClose }: { onClose?: () => void }) {
  const t = useT();
  return (
    <div className="view-error" role="alert">
      <span>{t("errors.viewFailed")}</span>
      {onClose && (
        <button type="button" className="footer-btn" onClick={onClose}>
          {t("a11y.close")}
        </button>
      )}
    </div>
  );
}
