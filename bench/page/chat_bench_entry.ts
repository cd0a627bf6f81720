// The real page with a measuring harness in front of it, for the chat
// benchmark (bench/page/chat_stream.mjs). It runs the same in Chromium and in
// the program's own window: it seeds a login and a long conversation, starts
// the page, then drives it itself and reports through frontend_log.
//
//   1. stream: a 20,000-character Markdown reply in 2,000 chunks from the fake
//      platform, all at once and then at a model's pace; when the whole text
//      is on screen, how long after the fake sent the last chunk, and how many
//      times the reply was drawn per frame; with 50 messages on screen;
//   2. scroll: up through all 500 stored messages of a conversation (the
//      most one keeps), 300 px a frame as older pages come in, then down
//      through them; the longest frames and those over 50 ms; then up and
//      down once more through the rows all drawn (the web view's own part);
//   3. both streams again with the 500 messages on screen;
//   4. the same with 2,000 messages (more than a conversation keeps: a stress
//      row).

// The page's own Preact (the harness sits outside the page's folder).
import { options } from "../../web/node_modules/preact";
import { call } from "../../web/src/native/commands";
import { httpBase } from "../../web/src/platform_api/address";
import { useSettings } from "../../web/src/stores/settings";

const CHUNKS = 2000;
const CHUNK_CHARS = 10;
// The paced phases send a chunk every 10 ms (1,000 characters a second, the
// pace of a fast model); the others send all chunks at once.
const PACE_MS = 10;
// One conversation per mode, all on the server route ("openclaw" and "pelmo"
// hosted): 50 messages, the 500 a conversation keeps at most, and 2,000.
const CONVERSATIONS = [
  { id: "bench50", mode: "builtin", messages: 50 },
  { id: "bench500", mode: "openclaw", messages: 500 },
  { id: "bench2000", mode: "pelmo", messages: 2000 },
];

function log(msg: string): void {
  call("frontend_log", { msg }).catch(() => {});
}

// --- the data ---

const SNIPPETS = [
  "## A heading for this part\n\n",
  "Here is a paragraph with **bold**, *italic* and `inline code`, some 中文 and a [link](https://example.com). ",
  "- first item of a list\n- second item with `code`\n- third item\n\n",
  "```ts\nconst total = items.reduce((sum, item) => sum + item.price * item.count, 0);\nconsole.log(`total: ${total}`);\n```\n\n",
  "| name | value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n",
  "> A quoted line that goes on for a while to look like a real reply.\n\n",
];

/** About `chars` characters of mixed Markdown, cut to exactly that many. */
function markdown(chars: number, seed = 0): string {
  let out = "";
  for (let i = seed; out.length < chars; i++) out += SNIPPETS[i % SNIPPETS.length];
  return out.slice(0, chars);
}

function seed(): void {
  const now = Date.now();
  localStorage.clear();
  localStorage.setItem(
    "quorvik-auth",
    JSON.stringify({
      state: { userId: "bench", phone: "13800000000", authToken: "bench-token", isLoggedIn: true, createdAt: now - 86_400_000 * 30, plan: "free", planExpires: null, planTier: null, isByok: false },
      version: 0,
    }),
  );
  localStorage.setItem("quorvik-lastGreetingDate", new Date(now).toISOString().slice(0, 10));
  localStorage.setItem("quorvik-single-conv-migrated", "1");
  localStorage.setItem(
    "quorvik-conversations",
    JSON.stringify(
      CONVERSATIONS.map(({ id, mode }) => ({ id, title: "bench", mode, userId: "bench", createdAt: now, updatedAt: now })),
    ),
  );
  const messages = (id: string, count: number) =>
    Array.from({ length: count }, (_, i) => ({
      id: `${id}-${i}`,
      conversationId: id,
      role: i % 2 ? "assistant" : "user",
      content: i % 2 ? markdown(300 + (i % 7) * 60, i) : `Question number ${i}: how does this part work?`,
      timestamp: now - (count - i) * 60_000,
    }));
  for (const { id, messages: count } of CONVERSATIONS) localStorage.setItem(`quorvik-messages-${id}`, JSON.stringify(messages(id, count)));
}

// --- measuring ---

let frame = 0;
const frameTimes: number[] = [];
function tick(t: number): void {
  frame += 1;
  frameTimes.push(t);
  requestAnimationFrame(tick);
}

function until(what: string, test: () => boolean, timeoutMs = 60_000): Promise<void> {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const poll = () => {
      if (test()) return resolve();
      if (performance.now() - started > timeoutMs) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 5);
    };
    poll();
  });
}

// The page's own rendering (Preact's diff and commit, with the layout
// effects), each with when it started: what of a frame is script, and what is
// the web view's style, layout and painting.
const renders: Array<{ at: number; ms: number }> = [];
const defer = (work: () => void) => Promise.resolve().then(work);
options.debounceRendering = (renderQueued) =>
  defer(() => {
    const at = performance.now();
    renderQueued();
    renders.push({ at, ms: performance.now() - at });
  });

/**
 * Frame gaps in a window of time: the longest, how many passed 50 ms, and
 * which frames those were (frame number: gap / the page's rendering in it);
 * the page's rendering per frame, on average.
 */
function gaps(
  from: number,
  to: number,
): { longest: number; over50: number; frames: number; slow: string[]; renderPerFrame: number; median: number; p90: number } {
  const first = frameTimes.findIndex((t) => t >= from);
  let last = frameTimes.length - 1;
  while (last >= 0 && frameTimes[last] > to) last--;
  let longest = 0;
  let over50 = 0;
  let rendering = 0;
  const slow: string[] = [];
  // A rendering delays the first frame to start after it.
  let r = renders.findIndex((x) => x.at >= frameTimes[Math.max(0, first)]);
  if (r < 0) r = renders.length;
  for (let i = first + 1; first >= 0 && i <= last; i++) {
    const gap = frameTimes[i] - frameTimes[i - 1];
    let render = 0;
    for (; r < renders.length && renders[r].at < frameTimes[i]; r++) render += renders[r].ms;
    rendering += render;
    longest = Math.max(longest, gap);
    if (gap > 50) {
      over50 += 1;
      // Where they fall says whether they come at the start, at pages, or anywhere.
      if (slow.length < 20) slow.push(`${i - first}: ${Math.round(gap)} / ${Math.round(render)}`);
    }
  }
  const frames = first >= 0 ? last - first + 1 : 0;
  // The typical frame and the slow tenth, beside the worst.
  const sorted: number[] = [];
  for (let i = first + 1; first >= 0 && i <= last; i++) sorted.push(frameTimes[i] - frameTimes[i - 1]);
  sorted.sort((a, b) => a - b);
  const at = (f: number) => Math.round(sorted[Math.floor(f * (sorted.length - 1))] ?? 0);
  return {
    longest: Math.round(longest),
    over50,
    frames,
    slow,
    renderPerFrame: Math.round((10 * rendering) / Math.max(1, frames - 1)) / 10,
    median: at(0.5),
    p90: at(0.9),
  };
}

const fakeBase = (): string => httpBase(String(globalThis.__QUORVIK_PLATFORM_URL__ ?? "")) ?? "";

async function scriptReply(text: string, intervalMs: number): Promise<void> {
  const reply = [];
  for (let i = 0; i < CHUNKS; i++) {
    reply.push({ type: "chat.chunk", payload: { delta: text.slice(i * CHUNK_CHARS, (i + 1) * CHUNK_CHARS) } });
  }
  // The fake notes when it sent the last chunk, on the clock both sides share.
  reply.push({ mark: true });
  await fetch(`${fakeBase()}/__fake/script`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ method: "WS", path: "chat.send", times: 1, reply, intervalMs }),
  });
}

async function lastChunkSentAt(): Promise<number> {
  const answer = await fetch(`${fakeBase()}/__fake/marks`);
  const marks = (await answer.json()) as number[];
  return marks.at(-1) ?? NaN;
}

async function typeAndSend(text: string): Promise<void> {
  const area = document.querySelector<HTMLTextAreaElement>("textarea.chat-input")!;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  setter.call(area, text);
  area.dispatchEvent(new Event("input", { bubbles: true }));
  // Enter comes as a key of its own, after the typed text has been rendered
  // (Preact renders state changes after the event, not inside it).
  await new Promise((r) => setTimeout(r, 0));
  area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
}

/**
 * The row of the reply being streamed, one of the list's own children near
 * its end: found without a walk through every message's content, which with
 * 2,000 messages would cost the page's frames more than their drawing.
 */
function streamingRow(list: Element): HTMLElement | null {
  // The rows are the list's own children, or those of its one wrapper of rows.
  const rows = list.querySelector(":scope > .message-rows") ?? list;
  for (let e = rows.lastElementChild; e; e = e.previousElementSibling) {
    if (e instanceof HTMLElement && e.dataset.streaming !== undefined) return e;
  }
  return null;
}

async function stream(label: string, intervalMs = 0): Promise<void> {
  // A stopped reply keeps the input busy until the native side has answered
  // the stop (Enter meanwhile only says so): the next question waits for Send.
  await until("the send button", () => document.querySelector(".btn-send") !== null);
  const END = "END OF REPLY 42!";
  const text = markdown(CHUNKS * CHUNK_CHARS - END.length - 2, 3) + "\n\n" + END;
  await scriptReply(text, intervalMs);
  const commitsByFrame = new Map<number, number>();
  let commits = 0;
  const list = document.querySelector(".message-list")!;
  // Looked at only after a change: the harness's own reading of a long list
  // must not take the page's frames.
  let changed = false;
  const observer = new MutationObserver(() => {
    changed = true;
    if (!streamingRow(list)) return;
    commits += 1;
    commitsByFrame.set(frame, (commitsByFrame.get(frame) ?? 0) + 1);
  });
  observer.observe(list, { childList: true, subtree: true, characterData: true });
  log(`bench start ${label}`);
  const started = performance.now();
  await typeAndSend(`bench ${label}`);
  // The end of the reply as the user sees it: its last words on screen.
  let shownAt = 0;
  await until("the reply's last words", () => {
    if (!changed) return false;
    changed = false;
    const row = streamingRow(list);
    if (row && (row.textContent ?? "").includes(END)) {
      shownAt = performance.timeOrigin + performance.now();
      return true;
    }
    return false;
  }).catch((e: unknown) => {
    const row = streamingRow(list);
    const rows = list.querySelectorAll(".message");
    const last = rows[rows.length - 1] as HTMLElement | undefined;
    log(
      `bench stalled: ${JSON.stringify({
        streamingRow: row ? (row.textContent ?? "").length : null,
        rows: rows.length,
        lastRow: last ? { streaming: last.dataset.streaming ?? null, chars: (last.textContent ?? "").length, tail: (last.textContent ?? "").slice(-80) } : null,
        input: document.querySelector<HTMLTextAreaElement>("textarea.chat-input")?.value.slice(0, 40) ?? null,
        status: document.querySelector(".status-indicator")?.className ?? null,
        textareaDisabled: document.querySelector<HTMLTextAreaElement>("textarea.chat-input")?.disabled ?? null,
      })}`,
    );
    throw e;
  });
  const ended = performance.now();
  observer.disconnect();
  const sentAt = await lastChunkSentAt();
  const perFrame = [...commitsByFrame.values()];
  const result = {
    phase: label,
    chunks: CHUNKS,
    chars: text.length,
    streamMs: Math.round(ended - started),
    shownAfterLastChunkMs: Math.round(shownAt - sentAt),
    commits,
    framesWithCommits: perFrame.length,
    maxCommitsPerFrame: Math.max(0, ...perFrame),
    ...gaps(started, ended),
  };
  log(`bench result ${JSON.stringify(result)}`);
  // End the reply so the next phase starts idle.
  document.querySelector<HTMLButtonElement>(".btn-stop")?.click();
  await until("the reply to end", () => !streamingRow(list));
}

/** Runs `step` once a frame until it says it is done. */
function steps(step: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    const frame = () => (step() ? resolve() : requestAnimationFrame(frame));
    requestAnimationFrame(frame);
  });
}

async function scroll(mode: string, count: number): Promise<void> {
  useSettings.getState().setMode(mode);
  await until(`the conversation of ${count}`, () => document.querySelectorAll(".message").length >= 50 && document.querySelector(".load-more-indicator") !== null);
  await until("the chat input", () => document.querySelector("textarea.chat-input:not(:disabled)") !== null);
  const list = document.querySelector<HTMLElement>(".message-list")!;
  const started = performance.now();
  // Up through all of it as a reader goes, 300 px a frame: near the top the
  // next 50 older messages come in, and the view stays over the row read.
  await new Promise<void>((resolve, reject) => {
    const step = () => {
      if (list.scrollTop === 0 && !list.querySelector(".load-more-indicator")) return resolve();
      if (performance.now() - started > 120_000) return reject(new Error(`timed out loading the older messages of ${count}`));
      list.scrollTop = Math.max(0, list.scrollTop - 300);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  });
  await new Promise((r) => setTimeout(r, 200));
  const loaded = performance.now();
  const rows = list.querySelectorAll(".message").length;
  // Down through all of it, 300 px per frame.
  await steps(() => ((list.scrollTop += 300), list.scrollTop + list.clientHeight >= list.scrollHeight - 2));
  const ended = performance.now();
  // Up and down again through rows all drawn and laid out: what the web view
  // alone takes to scroll them, with no work of the page's in any frame (not
  // for the stress row: a minute more a run).
  if (count <= 500) {
    await steps(() => ((list.scrollTop = Math.max(0, list.scrollTop - 300)), list.scrollTop === 0));
    await steps(() => ((list.scrollTop += 300), list.scrollTop + list.clientHeight >= list.scrollHeight - 2));
  }
  const again = performance.now();
  log(
    `bench result ${JSON.stringify({
      phase: `scroll, ${count} messages`,
      rows,
      loadMs: Math.round(loaded - started),
      load: gaps(started, loaded),
      scrollMs: Math.round(ended - loaded),
      scroll: gaps(loaded, ended),
      drawn: count <= 500 ? gaps(ended, again) : null,
    })}`,
  );
}

async function run(): Promise<void> {
  requestAnimationFrame(tick);
  await until("the connection", () => document.querySelector(".status-indicator.connected") !== null);
  log("bench connected");
  await until("the chat input", () => document.querySelector("textarea.chat-input:not(:disabled)") !== null);
  await stream("stream, 50 messages on screen");
  await stream("paced stream, 50 messages on screen", PACE_MS);
  for (const { mode, messages } of CONVERSATIONS.slice(1)) {
    await scroll(mode, messages);
    await stream(`stream, ${messages} messages on screen`);
    await stream(`paced stream, ${messages} messages on screen`, PACE_MS);
  }
  log("bench done");
}

declare global {
  var __QUORVIK_BENCH_SEEDED__: boolean | undefined;
}

// Seeded once: the harness reloads nothing, but a second start must not wipe a run.
if (!sessionStorage.getItem("bench-seeded")) {
  sessionStorage.setItem("bench-seeded", "1");
  seed();
}
await import("../../web/src/main");
run().catch((e: unknown) => log(`bench failed: ${String(e)}`));
