// A code block with the page's own highlighter and a copy button. Long code
// is shown as plain text: a reply must render at once.

import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useT } from "../../i18n";
import { PALETTE, tokenizeCode } from "./tokenize_code";
import "./chat.css";

export const HIGHLIGHT_LIMIT = 3000;
export const COPIED_MS = 1500;

export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The clipboard may be refused; the user sees no change and can select the text.
  }
}

export const CodeBlock = memo(function CodeBlock({ code, language }: { code: string; language?: string }) {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const label = (language ?? "").trim().toLowerCase();
  const tokens = useMemo(
    () => (code.length > HIGHLIGHT_LIMIT ? null : tokenizeCode(code, language)),
    [code, language],
  );

  const copy = () => {
    void copyText(code);
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div className="code-block">
      <div className="code-block-header">
        <span className="code-block-lang">{label}</span>
        <button type="button" className="code-block-copy" onClick={copy} aria-live="polite">
          {copied ? t("chat.copied") : t("chat.copy")}
        </button>
      </div>
      <pre className="code-block-body">
        <code>
          {tokens
            ? tokens.map((token, i) => (
                <span key={i} style={{ color: PALETTE[token.type] }}>
                  {token.value}
                </span>
              ))
            : code}
        </code>
      </pre>
    </div>
  );
});
