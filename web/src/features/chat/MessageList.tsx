// The conversation on screen: date separators, the mascot, Markdown replies,
// attachments, per-message actions, the running skill, the reply being
// streamed, and paging back through older messages.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from "react";
import { useStore, type StoreApi } from "zustand";
import { useT, type Translate } from "../../i18n";
import { isRecord } from "../../lib/values";
import type { ChatMessage } from "../../stores/chat_session";
import type { ActiveSkill } from "../../stores/server_route";
import { useDialog } from "../../ui/dialog";
import { ErrorBoundary } from "../../ui/ErrorBoundary";
import { CheckIcon, CopyIcon, PulseIcon, RetryIcon, WrenchIcon } from "../../ui/icons";
import { Mascot } from "../../ui/Mascot";
import { AttachmentList, attachmentsOf } from "./AttachmentList";
import { COPIED_MS, copyText } from "./CodeBlock";
import { focusChatIfFree } from "./chat_focus";
import { CutOffNote, FailureLine } from "./FailedReply";
import { EndFollower, GROUP_CLASS } from "./follow_end";
import { useMarkdown, type MarkdownModule } from "./markdown_loader";
import { MessageGroups } from "./message_groups";
import { useOlderByFrame } from "./older_by_frame";
import "./chat.css";

/** Where the reply being received is read: "" while waiting for its first piece; null when none. */
export type ReplySource = Pick<StoreApi<{ streamingText: string | null }>, "getState" | "getInitialState" | "subscribe">;

export interface MessageListProps {
  messages: ChatMessage[];
  /** Only the reply's own row reads its text, which changes every frame while it streams. */
  reply: ReplySource;
  activeSkill: ActiveSkill | null;
  /** The input is held (a stop not yet answered, a reply in another mode): Retry waits too. */
  busy?: boolean;
  hasMore: boolean;
  platformBase: string | null;
  onRetry?: () => void;
  onQuoteReply?: (content: string) => void;
  onLoadMore?: () => void;
  onShowMySkills?: () => void;
  onOpenTradingAnalysis?: () => void;
}

export const LOAD_MORE_WITHIN_PX = 100;
const TRADING_ANALYSIS_TEXT = "在 ZALTO 交易分析助手中查看完整分析";

function dayKey(ts: number): string {
  const d = new Date(ts);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** Today, yesterday, or the date as YYYY-MM-DD, in local time. */
export function dateLabel(ts: number, t: Translate, now: number = Date.now()): string {
  if (dayKey(ts) === dayKey(now)) return t("chat.today");
  const yesterday = new Date(now);
  yesterday.setDate(yesterday.getDate() - 1);
  if (dayKey(ts) === dayKey(yesterday.getTime())) return t("chat.yesterday");
  const d = new Date(ts);
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** The label of the first invoked skill that offers the trading analysis, or null. */
function tradingAnalysisLabel(message: ChatMessage): string | null {
  for (const skill of message.skillsInvoked ?? []) {
    const output = skill.output;
    if (!isRecord(output) || !output.open_backtest_workstation) continue;
    const offer = output.open_backtest_workstation;
    return isRecord(offer) && typeof offer.label === "string" && offer.label ? offer.label : TRADING_ANALYSIS_TEXT;
  }
  return null;
}

const EMPTY_AVATAR = <div className="message-avatar-gap" />;
/** The newest group of rows, laid out from its first frame. */
const NEWEST_CLASS = "message-group-newest";

/** A message whose row could not be drawn: its text as it is. */
function PlainRow({ message, date }: { message: ChatMessage; date: string | null }) {
  return (
    <>
      {date !== null && (
        <div className="date-separator" role="separator">
          <span className="date-separator-text">{date}</span>
        </div>
      )}
      <div className={`message message-${message.role === "user" ? "user" : "assistant"}`}>
        <div className="message-avatar">{message.role === "user" ? "U" : EMPTY_AVATAR}</div>
        <div className="message-content">
          <p className="message-plain">{String(message.content)}</p>
        </div>
      </div>
    </>
  );
}

interface RowProps {
  message: ChatMessage;
  date: string | null;
  mascot: boolean;
  /** The mascot moves: it stands for the newest reply. */
  moving: boolean;
  showRetry: boolean;
  copied: boolean;
  platformBase: string | null;
  /** Null only when the renderer could not be loaded: the text then shows plain. */
  markdown: MarkdownModule | null;
  onCopy: (id: string, content: string) => void;
  onRetry?: () => void;
  onMenu: (event: MouseEvent, content: string) => void;
  onImageClick: (address: string) => void;
  onOpenTradingAnalysis?: () => void;
}

const MessageRow = memo(function MessageRow({
  message,
  date,
  mascot,
  moving,
  showRetry,
  copied,
  platformBase,
  markdown,
  onCopy,
  onRetry,
  onMenu,
  onImageClick,
  onOpenTradingAnalysis,
}: RowProps) {
  const t = useT();
  const assistant = message.role === "assistant";
  const attachments = attachmentsOf(message.attachments);
  const analysis = assistant && onOpenTradingAnalysis ? tradingAnalysisLabel(message) : null;
  const content = message.content;
  if (message.isError) {
    return (
      <>
        {date !== null && (
          <div className="date-separator" role="separator">
            <span className="date-separator-text">{date}</span>
          </div>
        )}
        <FailureLine message={message} onRetry={showRetry ? onRetry : undefined} onMenu={onMenu} />
      </>
    );
  }
  const retryBelow = message.cutOff === true;
  return (
    <>
      {date !== null && (
        <div className="date-separator" role="separator">
          <span className="date-separator-text">{date}</span>
        </div>
      )}
      <div className={`message message-${message.role}`} onContextMenu={(e) => onMenu(e, message.content)}>
        <div className="message-avatar">
          {assistant ? (mascot ? <Mascot size={32} state={message.isPush ? "proactive" : "idle"} animated={moving} /> : EMPTY_AVATAR) : "U"}
        </div>
        <div className={message.isPush ? "message-content message-proactive" : "message-content"}>
          {message.isPush && <div className="message-proactive-label">{message.source || "Agent Push"}</div>}
          {assistant && (
            <div className="message-actions">
              <button
                type="button"
                className="copy-btn action-inline"
                title={copied ? t("chat.copied") : t("chat.copyMessage")}
                aria-label={copied ? t("chat.copied") : t("chat.copyMessage")}
                onClick={() => onCopy(message.id, message.content)}
              >
                {copied ? <CheckIcon size={12} /> : <CopyIcon size={12} />}
              </button>
              {showRetry && onRetry && !retryBelow && (
                <button
                  type="button"
                  className="retry-btn action-inline"
                  title={t("chat.retry")}
                  aria-label={t("chat.retry")}
                  onClick={onRetry}
                >
                  <RetryIcon size={12} />
                </button>
              )}
            </div>
          )}
          {attachments.length > 0 && (
            <AttachmentList attachments={attachments} platformBase={platformBase} onImageClick={onImageClick} />
          )}
          {assistant && markdown ? (
            <markdown.AssistantMarkdown content={content} platformBase={platformBase} />
          ) : (
            <p className="message-plain">{content}</p>
          )}
          {message.skillsInvoked && message.skillsInvoked.length > 0 && (
            <div className="skills-badge">
              {message.skillsInvoked.map((skill, i) => (
                <span className="skill-tag" key={i}>
                  {skill.name}
                </span>
              ))}
            </div>
          )}
          {analysis !== null && (
            <button type="button" className="backtest-action-btn" onClick={onOpenTradingAnalysis}>
              <PulseIcon size={14} />
              {analysis}
            </button>
          )}
          {message.cutOff && <CutOffNote onRetry={showRetry ? onRetry : undefined} />}
          {assistant && message.content && <div className="ai-label">由 AI 生成</div>}
        </div>
      </div>
    </>
  );
});

type RowCallbacks = Pick<RowProps, "platformBase" | "markdown" | "onCopy" | "onRetry" | "onMenu" | "onImageClick" | "onOpenTradingAnalysis">;

interface RowsProps extends RowCallbacks {
  messages: ChatMessage[];
  replying: boolean;
  /** False while a thinking mascot moves instead of the newest reply's. */
  newestMoves: boolean;
  copiedId: string | null;
  now: number;
}

interface GroupProps extends RowCallbacks {
  className: string;
  /** The group's rows, and the message before its first (its day and mascot depend on it). */
  messages: ChatMessage[];
  before: ChatMessage | undefined;
  /** Each of these is null unless its row is in this group, so that the other groups are left alone. */
  movingId: string | null;
  retryId: string | null;
  copiedId: string | null;
  now: number;
}

function sameGroup(a: GroupProps, b: GroupProps): boolean {
  const keys = Object.keys(a) as Array<keyof GroupProps>;
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (key !== "messages" && !Object.is(a[key], b[key])) return false;
  }
  return a.messages.length === b.messages.length && a.messages.every((m, i) => m === b.messages[i]);
}

/** A group of rows, drawn again only when one of its own rows changes. */
const MessageGroup = memo(function MessageGroup({ className, messages, before, movingId, retryId, copiedId, now, ...row }: GroupProps) {
  const t = useT();
  return (
    <div className={className}>
      {messages.map((message, i) => {
        const previous = i > 0 ? messages[i - 1] : before;
        const newDay = !previous || dayKey(previous.timestamp) !== dayKey(message.timestamp);
        const date = newDay ? dateLabel(message.timestamp, t, now) : null;
        // One message that cannot be drawn shows as its text; the others are untouched.
        return (
          <ErrorBoundary key={message.id} name="a message" resetKey={message.content} fallback={<PlainRow message={message} date={date} />}>
            <MessageRow
              message={message}
              date={date}
              mascot={!previous || previous.role !== "assistant" || previous.isError === true}
              moving={message.id === movingId}
              showRetry={message.id === retryId}
              copied={message.id === copiedId}
              {...row}
            />
          </ErrorBoundary>
        );
      })}
    </div>
  );
}, sameGroup);

/**
 * The stored messages, in groups. A reply's growth redraws only its own row,
 * and older rows coming in only their group: with hundreds of messages on
 * screen, going over all of them for each drawn piece would cost more than
 * the frame has.
 */
const MessageRows = memo(function MessageRows({ messages, replying, newestMoves, copiedId, now, ...row }: RowsProps) {
  let lastAssistant = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "assistant") {
      lastAssistant = i;
      break;
    }
  }
  // A failure after what had arrived of the reply: Retry goes with that text.
  if (lastAssistant > 0 && messages[lastAssistant].isError && messages[lastAssistant - 1].cutOff) lastAssistant -= 1;
  // Only the mascot that says something moves: each frame of an animation
  // repaints the window. The newest reply's is the first of its run.
  let movingMascot = newestMoves ? lastAssistant : -1;
  while (movingMascot > 0 && messages[movingMascot - 1].role === "assistant" && !messages[movingMascot - 1].isError) movingMascot--;
  const retry = replying ? -1 : lastAssistant;
  const copied = copiedId === null ? -1 : messages.findIndex((m) => m.id === copiedId);
  const [grouping] = useState(() => new MessageGroups());
  const groups = grouping.split(messages.map((m) => m.id));
  const idIn = (at: number, from: number, to: number) => (at >= from && at < to ? messages[at].id : null);
  return (
    <>
      {groups.map(({ key, from, to }, g) => (
        <MessageGroup
          key={key}
          // The newest group is laid out from its first frame, at its own height: the end is where the reader is.
          className={g === groups.length - 1 ? `${GROUP_CLASS} ${NEWEST_CLASS}` : GROUP_CLASS}
          messages={messages.slice(from, to)}
          before={messages[from - 1]}
          movingId={idIn(movingMascot, from, to)}
          retryId={idIn(retry, from, to)}
          copiedId={idIn(copied, from, to)}
          now={now}
          {...row}
        />
      ))}
    </>
  );
});

interface StreamingRowProps {
  reply: ReplySource;
  mascot: boolean;
  markdown: MarkdownModule | null;
  platformBase: string | null;
}

/** The reply being received: drawn again for each of its pieces, alone. */
function StreamingRow({ reply, mascot, markdown, platformBase }: StreamingRowProps) {
  const streamingText = useStore(reply, (s) => s.streamingText) ?? "";
  return (
    <div className="message message-assistant" data-streaming="true">
      <div className="message-avatar">{mascot ? <Mascot size={32} state="thinking" /> : EMPTY_AVATAR}</div>
      <div className="message-content">
        {streamingText &&
          (markdown ? (
            <ErrorBoundary name="the reply" fallback={<p className="message-plain">{streamingText}</p>}>
              <markdown.StreamingMarkdown text={streamingText} platformBase={platformBase} />
            </ErrorBoundary>
          ) : (
            <p className="message-plain">{streamingText}</p>
          ))}
        <span className="cursor-blink" />
      </div>
    </div>
  );
}

/** An image of a message, large over the window: an overlay as the dialogs are, so it holds the keyboard. */
function Lightbox({ address, onClose }: { address: string; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  useDialog(box, onClose);
  return (
    <div ref={box} className="image-lightbox" role="dialog" aria-modal="true" onClick={onClose}>
      <button type="button" className="lightbox-close" aria-label="Close" onClick={onClose}>
        ×
      </button>
      <img src={address} alt="Preview" onClick={(e) => e.stopPropagation()} />
    </div>
  );
}

export function MessageList({
  messages,
  reply,
  activeSkill,
  busy = false,
  hasMore,
  platformBase,
  onRetry,
  onQuoteReply,
  onLoadMore,
  onShowMySkills,
  onOpenTradingAnalysis,
}: MessageListProps) {
  const t = useT();
  const listRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const [copiedId, setCopiedId] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; content: string } | null>(null);
  const [lightbox, setLightbox] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const loadingMore = useRef(false);

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  // "Today" and "Yesterday" move on at midnight.
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const midnight = new Date(now);
    midnight.setHours(24, 0, 0, 0);
    const timer = setTimeout(() => setNow(Date.now()), midnight.getTime() - now + 1000);
    return () => clearTimeout(timer);
  }, [now]);

  // Older messages just come in are drawn over the next frames: until then the list shows there is more above.
  const ids = useMemo(() => messages.map((m) => m.id), [messages]);
  const drawnFrom = useOlderByFrame(ids);
  const drawn = useMemo(() => (drawnFrom > 0 ? messages.slice(drawnFrom) : messages), [messages, drawnFrom]);
  const olderToDraw = drawnFrom > 0;

  const replying = useStore(reply, (s) => s.streamingText !== null);
  // Whether any of the reply shows yet, not its text: the list is not drawn again for each piece.
  const replyShows = useStore(reply, (s) => !!s.streamingText);

  // A stored conversation waits for the Markdown renderer rather than
  // flashing its replies unformatted.
  const needed = replying || messages.some((m) => m.role === "assistant");
  const { markdown, failed } = useMarkdown(needed);
  const waiting = needed && !markdown && !failed;

  // The view follows the end while the reader is there (a new list starts
  // there); the reader's own new message takes it to the end.
  const follower = useRef<EndFollower | null>(null);
  useLayoutEffect(() => {
    const f = new EndFollower(listRef.current!, rowsRef.current!);
    follower.current = f;
    return () => f.dispose();
  }, []);
  const last = messages.at(-1);
  const ownMessage = last?.role === "user" ? last.id : null;
  useLayoutEffect(() => {
    if (ownMessage !== null) follower.current?.toEnd();
  }, [ownMessage]);

  useEffect(() => {
    if (!menu) return;
    // Closed by its items, a click or Escape: the keyboard goes back to the chat.
    const close = () => {
      setMenu(null);
      focusChatIfFree();
    };
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    const onBlur = () => setMenu(null);
    window.addEventListener("click", close);
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("click", close);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [menu]);

  const closeLightbox = useCallback(() => setLightbox(null), []);

  const onCopy = useCallback((id: string, content: string) => {
    void copyText(content);
    setCopiedId(id);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopiedId(null), COPIED_MS);
  }, []);

  const onMenu = useCallback((event: MouseEvent, content: string) => {
    event.preventDefault();
    setMenu({ x: event.clientX, y: event.clientY, content });
  }, []);

  const onImageClick = useCallback((address: string) => setLightbox(address), []);

  const onScroll = () => {
    const list = listRef.current;
    if (!list || !hasMore || !onLoadMore || loadingMore.current || olderToDraw) return;
    if (list.scrollTop >= LOAD_MORE_WITHIN_PX) return;
    loadingMore.current = true;
    // The messages the user was looking at stay where they were (EndFollower keeps the place).
    onLoadMore();
    requestAnimationFrame(() => {
      loadingMore.current = false;
    });
  };

  const thinkingMascot = !last || last.role !== "assistant";
  const thinking = thinkingMascot && (!!activeSkill || replying);

  const list = (
    <div className="message-list" ref={listRef} onScroll={onScroll} role="log" aria-live="polite" aria-busy={replying}>
      {(hasMore || olderToDraw) && !waiting && <div className="load-more-indicator">{t("chat.loadMore")}</div>}
      {messages.length === 0 && !replyShows && (
        <div className="empty-state">
          <div className="empty-icon">A</div>
          <h2>{t("chat.emptyTitle")}</h2>
          <p>{t("chat.emptySubtitle")}</p>
        </div>
      )}
      {/* Everything that grows as messages come: its height is watched to follow the end. */}
      <div className="message-rows" ref={rowsRef}>
        {!waiting && (
          <MessageRows
            messages={drawn}
            replying={replying || busy}
            newestMoves={!thinking}
            copiedId={copiedId}
            now={now}
            platformBase={platformBase}
            markdown={markdown}
            onCopy={onCopy}
            onRetry={onRetry}
            onMenu={onMenu}
            onImageClick={onImageClick}
            onOpenTradingAnalysis={onOpenTradingAnalysis}
          />
        )}
        {activeSkill && !waiting && (
          <div className="message message-assistant">
            <div className="message-avatar">{thinkingMascot ? <Mascot size={32} state="thinking" /> : EMPTY_AVATAR}</div>
            <div className="message-content">
              <span className="skill-indicator">
                <span className="spinner" />
                {activeSkill.description}
              </span>
            </div>
          </div>
        )}
        {replying && !waiting && (
          <StreamingRow reply={reply} mascot={thinkingMascot && !activeSkill} markdown={markdown} platformBase={platformBase} />
        )}
      </div>
      {/* The room below the last row. */}
      <div />
      {menu && (
        <div className="context-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button type="button" role="menuitem" className="context-menu-item" onClick={() => void copyText(menu.content)}>
            {t("chat.copy")}
          </button>
          {onQuoteReply && (
            <button type="button" role="menuitem" className="context-menu-item" onClick={() => onQuoteReply(menu.content)}>
              {t("chat.quoteReply")}
            </button>
          )}
        </div>
      )}
      {lightbox && <Lightbox address={lightbox} onClose={closeLightbox} />}
    </div>
  );
  // The bar goes above the list rather than in it: the messages scroll
  // beneath its row, never under its button.
  return (
    <>
      {onShowMySkills && (
        <div className="my-skills-entry">
          <button type="button" className="copy-btn action-inline" title={t("chat.mySkills")} onClick={onShowMySkills}>
            <span className="my-skills-entry-label">
              <WrenchIcon size={12} />
              {t("chat.mySkills")}
            </span>
          </button>
        </div>
      )}
      {list}
    </>
  );
}
