// Markdown of the assistant's messages: GitHub's extensions, no raw HTML (it
// shows as text), links that only ever leave for the system browser with a
// web or mail address, images only from the web or the platform, and code
// through the page's own highlighter.

import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent, type ReactNode } from "react";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { gfm } from "micromark-extension-gfm";
import ReactMarkdown, { type Components, type Options } from "react-markdown";
import { useT } from "../../i18n";
import { isLoadableImage, isOpenableLink } from "../../lib/urls";
import { call } from "../../native/commands";
import { CodeBlock } from "./CodeBlock";
import { ImageWithFallback } from "./ImageWithFallback";
import { joinBlocks, splitBlocks } from "./markdown_blocks";
import { boundSource, remarkBounds } from "./markdown_bounds";
import { parseSlice, takeNew } from "./parse_later";
import "./chat.css";

/** Longer content is shown as plain text until the user asks for Markdown. */
export const MARKDOWN_LIMIT = 5000;

type ParserData = { micromarkExtensions?: unknown[]; fromMarkdownExtensions?: unknown[] };

/**
 * GitHub's extensions (tables, strikethrough, task lists, footnotes, bare
 * links) for the parser alone: remark-gfm also brings the Markdown writer
 * with its table formatter, which showing a message never uses.
 */
function gfmParsing(this: { data(): unknown }): void {
  const data = this.data() as ParserData;
  (data.micromarkExtensions ??= []).push(gfm());
  (data.fromMarkdownExtensions ??= []).push(gfmFromMarkdown());
}

const REMARK_PLUGINS: NonNullable<Options["remarkPlugins"]> = [gfmParsing, remarkBounds];

function textOf(children: ReactNode): string {
  if (typeof children === "string") return children;
  if (typeof children === "number") return String(children);
  if (Array.isArray(children)) return children.map(textOf).join("");
  return "";
}

/** "language-c++" is c: the name ends at the first character that is not a letter, digit or "_". */
export function languageOf(className: string | undefined): string | undefined {
  const m = /(?:^|\s)language-([A-Za-z0-9_]*)/.exec(className ?? "");
  return m ? m[1] : undefined;
}

function openLink(event: MouseEvent<HTMLAnchorElement>, href: string | undefined): void {
  // The page itself never navigates: a reply's link must not replace the app.
  event.preventDefault();
  if (!href) return;
  if (href.startsWith("#")) {
    // A footnote: within the same message.
    const target = event.currentTarget.closest(".message-content")?.querySelector(`[id="${CSS.escape(href.slice(1))}"]`);
    target?.scrollIntoView({ block: "nearest" });
    return;
  }
  if (isOpenableLink(href)) call("open_url", { url: href }).catch(() => {});
}

function components(platformBase: string | null, streaming: boolean): Components {
  return {
    code({ className, children }) {
      const text = textOf(children);
      const language = languageOf(className);
      if (language !== undefined) return <CodeBlock code={text.replace(/\n$/, "")} language={language} />;
      if ((!streaming && className) || text.includes("\n")) return <CodeBlock code={text.replace(/\n$/, "")} />;
      return <code className={className}>{children}</code>;
    },
    pre: ({ children }) => <>{children}</>,
    img: ({ src, alt }) =>
      typeof src === "string" && src ? (
        <ImageWithFallback src={src} alt={alt ?? ""} className="markdown-image" platformBase={platformBase} />
      ) : null,
    a: ({ href, children }) =>
      href ? (
        <a
          href={href}
          className="markdown-link"
          onClick={(e) => openLink(e, href)}
          onAuxClick={(e) => e.preventDefault()}
          title={href.startsWith("#") ? undefined : href}
        >
          {children}
        </a>
      ) : (
        <span className="markdown-link">{children}</span>
      ),
  };
}

function urlTransform(platformBase: string | null) {
  return (url: string, key: string): string => {
    if (key === "href") return url.startsWith("#") || isOpenableLink(url) ? url : "";
    if (key === "src") return isLoadableImage(url, platformBase) ? url : "";
    return "";
  };
}

const Rendered = memo(function Rendered({
  text,
  platformBase,
  streaming,
}: {
  text: string;
  platformBase: string | null;
  streaming: boolean;
}) {
  const parts = useMemo(() => components(platformBase, streaming), [platformBase, streaming]);
  const transform = useMemo(() => urlTransform(platformBase), [platformBase]);
  const bounded = useMemo(() => boundSource(text), [text]);
  return (
    <ReactMarkdown remarkPlugins={REMARK_PLUGINS} components={parts} urlTransform={transform}>
      {bounded}
    </ReactMarkdown>
  );
});

/** A finished assistant message. */
export const AssistantMarkdown = memo(function AssistantMarkdown({
  content,
  platformBase,
}: {
  content: string;
  platformBase: string | null;
}) {
  const t = useT();
  const [asMarkdown, setAsMarkdown] = useState(false);
  if (content.length > MARKDOWN_LIMIT && !asMarkdown) {
    return (
      <div className="long-message-wrapper">
        <div className="long-message-tip">{t("chat.longMessageTip")}</div>
        <pre className="long-message-pre">{content}</pre>
        <button type="button" className="long-message-toggle" onClick={() => setAsMarkdown(true)}>
          Markdown
        </button>
      </div>
    );
  }
  return <Rendered text={content} platformBase={platformBase} streaming={false} />;
});

const StreamingBlock = memo(function StreamingBlock({
  text,
  platformBase,
  plain,
}: {
  text: string;
  platformBase: string | null;
  /** Left for a later frame: shown as its text until then. */
  plain: boolean;
}) {
  // A giant block (a megabyte in one piece) is shown as it is, as a finished one would be.
  if (text.length > MARKDOWN_LIMIT) return <pre className="long-message-pre">{text}</pre>;
  if (plain) return <p className="message-plain">{text}</p>;
  return <Rendered text={text} platformBase={platformBase} streaming={true} />;
});

/** The parts of a reply as drawn (short blocks joined), and which of them are parsed. */
interface Drawn {
  blocks: string[];
  parsed: boolean[];
  /** Some are left for a later frame. */
  left: boolean;
}

/** Takes in what came; a drawing that leaves nothing new for later parses a slice more of what was left. */
function drawBlocks(before: Drawn | null, blocks: string[]): Drawn {
  const parsed = before ? before.parsed.slice() : [];
  const left = takeNew(parsed, blocks) || parseSlice(parsed, blocks);
  return { blocks, parsed, left };
}

function drawSlice(before: Drawn): Drawn {
  const parsed = before.parsed.slice();
  return { blocks: before.blocks, parsed, left: parseSlice(parsed, before.blocks) };
}

/** The reply being received: the finished parts keep their rendering, only the last is parsed again. */
export function StreamingMarkdown({ text, platformBase }: { text: string; platformBase: string | null }) {
  const blocks = useMemo(() => joinBlocks(splitBlocks(text), undefined, MARKDOWN_LIMIT), [text]);
  const [drawn, setDrawn] = useState(() => drawBlocks(null, blocks));
  let shown = drawn;
  if (drawn.blocks !== blocks) {
    shown = drawBlocks(drawn, blocks);
    setDrawn(shown);
  }
  const drawnAt = useRef(0);
  useLayoutEffect(() => {
    drawnAt.current = performance.now();
  });
  const { left } = shown;
  useEffect(() => {
    if (!left) return;
    // Once per frame: a frame in which a new piece already drew the row draws it no second time.
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const next = () => {
      frame = requestAnimationFrame((frameStart) => {
        timer = setTimeout(() => (drawnAt.current >= frameStart ? next() : setDrawn(drawSlice)), 0);
      });
    };
    next();
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [shown, left]);
  return (
    <>
      {shown.blocks.map((block, i) => (
        <div className="stream-block" key={i}>
          <StreamingBlock text={block} platformBase={platformBase} plain={!shown.parsed[i]} />
        </div>
      ))}
    </>
  );
}
