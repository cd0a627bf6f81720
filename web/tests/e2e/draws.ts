// How often the page drew its components: Chromium's precise call counts of
// the built script's functions. A component is found by a string literal that
// only its own body holds (a class name, an error boundary's name); the
// innermost function around that literal is the component.
//
//   const draws = await DrawCounter.start(page);
//   await draws.reset();                       // from here on
//   ... let things happen ...
//   const n = await draws.take({ screen: "the main panel", list: "message-list" });
//
// A function not called since the last take is not reported: it counts 0. A
// test shows its markers count by taking once more after something that
// draws them.

import type { CDPSession, Page } from "playwright-core";

interface FunctionCoverage {
  ranges: { startOffset: number; endOffset: number; count: number }[];
}

interface ScriptCoverage {
  scriptId: string;
  url: string;
  functions: FunctionCoverage[];
}

export class DrawCounter {
  private readonly sources = new Map<string, string>();

  private constructor(
    private readonly cdp: CDPSession,
    /** The page's scripts: id to address. */
    private readonly scripts: Map<string, string>,
  ) {}

  static async start(page: Page): Promise<DrawCounter> {
    const cdp = await page.context().newCDPSession(page);
    const scripts = new Map<string, string>();
    cdp.on("Debugger.scriptParsed", ({ scriptId, url }) => scripts.set(scriptId, url));
    await cdp.send("Debugger.enable");
    await cdp.send("Profiler.enable");
    await cdp.send("Profiler.startPreciseCoverage", { callCount: true, detailed: false });
    return new DrawCounter(cdp, scripts);
  }

  /** Forgets the calls so far. */
  async reset(): Promise<void> {
    await this.cdp.send("Profiler.takePreciseCoverage");
  }

  /** The calls since the last reset of each component, by the literal its body holds. */
  async take<K extends string>(markers: Record<K, string>): Promise<Record<K, number>> {
    const { result } = (await this.cdp.send("Profiler.takePreciseCoverage")) as unknown as { result: ScriptCoverage[] };
    const counts = {} as Record<K, number>;
    for (const [name, literal] of Object.entries(markers) as [K, string][]) {
      const found: number[] = [];
      for (const [scriptId, url] of this.scripts) {
        if (!url.endsWith(".js")) continue;
        const source = await this.source(scriptId);
        // A script none of whose functions ran is left out.
        const functions = result.find((c) => c.scriptId === scriptId)?.functions ?? [];
        for (const quoted of [`"${literal}"`, `'${literal}'`, `\`${literal}\``]) {
          for (let at = source.indexOf(quoted); at !== -1; at = source.indexOf(quoted, at + 1)) {
            found.push(innermostCount(functions, at));
          }
        }
      }
      if (found.length !== 1) throw new Error(`the literal "${literal}" (${name}) is in ${found.length} places of the page's scripts, not one`);
      counts[name] = found[0];
    }
    return counts;
  }

  private async source(scriptId: string): Promise<string> {
    let text = this.sources.get(scriptId);
    if (text === undefined) {
      ({ scriptSource: text } = (await this.cdp.send("Debugger.getScriptSource", { scriptId })) as { scriptSource: string });
      this.sources.set(scriptId, text);
    }
    return text;
  }
}

/** The call count of the smallest reported function whose range holds `offset`. */
function innermostCount(functions: FunctionCoverage[], offset: number): number {
  let best: { size: number; count: number } | null = null;
  for (const f of functions) {
    const own = f.ranges[0];
    if (!own || own.startOffset > offset || own.endOffset <= offset) continue;
    const size = own.endOffset - own.startOffset;
    if (!best || size < best.size) best = { size, count: own.count };
  }
  // Functions not called since the last take are left out of it.
  return best?.count ?? 0;
}

/** The chat screen's parts: the screen, its sidebar, the message list and the row of the reply being streamed. */
export const CHAT_PARTS = {
  screen: "the main panel",
  sidebar: "btn-new-chat",
  list: "message-list",
  reply: "cursor-blink",
} as const;

/** The parts any change of the messages draws: a take after one shows that their markers count. */
export function drawnByNewMessage(counts: Record<keyof typeof CHAT_PARTS, number>): Record<string, boolean> {
  return { screen: counts.screen > 0, sidebar: counts.sidebar > 0, list: counts.list > 0 };
}
