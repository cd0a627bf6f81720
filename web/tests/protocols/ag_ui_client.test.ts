import { describe, expect, it } from "vitest";
import { AgUiClient } from "../../src/protocols/ag_ui_client";
import { MAX_LINE_BYTES, readBodyStart, readLines } from "../../src/protocols/sse_reader";

const encoder = new TextEncoder();

/** A body that gives these byte chunks, counting the reads and noting a cancel. */
function chunked(chunks: Array<string | Uint8Array>, options: { endless?: () => Uint8Array } = {}) {
  const state = { pulls: 0, cancelled: false };
  let at = 0;
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      state.pulls++;
      if (at < chunks.length) {
        const c = chunks[at++];
        controller.enqueue(typeof c === "string" ? encoder.encode(c) : c);
      } else if (options.endless) {
        controller.enqueue(options.endless());
      } else {
        controller.close();
      }
    },
    cancel() {
      state.cancelled = true;
    },
  });
  return { stream, state };
}

function event(value: unknown): string {
  return `data: ${JSON.stringify(value)}\n\n`;
}

function client(body: ReadableStream<Uint8Array> | string | null, status = 200) {
  const requests: Array<{ url: string; init: RequestInit }> = [];
  const fetch = (async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return new Response(body, { status });
  }) as unknown as typeof globalThis.fetch;
  return { agent: new AgUiClient("http://127.0.0.1:8088//", { fetch }), requests };
}

async function run(agent: AgUiClient, signal?: AbortSignal) {
  const calls: string[] = [];
  await agent.sendChat(
    "hi",
    "quorvik-pelmo-u1",
    {
      onChunk: (p) => calls.push(`chunk:${p}`),
      onDone: (t) => calls.push(`done:${t}`),
      onError: (t) => calls.push(`error:${t}`),
    },
    { signal },
  );
  return calls;
}

describe("AgUiClient.sendChat", () => {
  it("posts one run input and streams TEXT_MESSAGE_CONTENT pieces", async () => {
    const body = [
      event({ type: "RUN_STARTED" }),
      event({ type: "TEXT_MESSAGE_CONTENT", delta: "Hel" }),
      "data:" + JSON.stringify({ type: "TEXT_MESSAGE_CONTENT", delta: "skipped" }) + "\n",
      ": comment\n",
      "data: not json\n",
      event({ type: "TEXT_MESSAGE_CONTENT", delta: "" }),
      event({ type: "TEXT_MESSAGE_CONTENT", delta: "lo" }),
      event({ type: "TOOL_CALL_START", toolCallName: "x" }),
      event({ type: "RUN_FINISHED" }),
    ].join("");
    const { agent, requests } = client(body);
    expect(await run(agent)).toEqual(["chunk:Hel", "chunk:lo", "done:Hello"]);
    expect(requests[0].url).toBe("http://127.0.0.1:8088/ag-ui");
    expect(requests[0].init.method).toBe("POST");
    expect(requests[0].init.headers).toEqual({ "Content-Type": "application/json" });
    const input = JSON.parse(String(requests[0].init.body));
    expect(Object.keys(input)).toEqual(["threadId", "runId", "messages", "tools", "context", "forwardedProps"]);
    expect(input.threadId).toBe("quorvik-pelmo-u1");
    expect(input.runId).toMatch(/^run_\d+_[0-9a-f]{8}$/);
    expect(input.messages).toEqual([{ id: expect.stringMatching(/^msg_\d+_[0-9a-f]{8}$/), role: "user", content: "hi" }]);
    expect(input).toMatchObject({ tools: [], context: [], forwardedProps: {} });
  });

  it("handles lines split mid-line and characters split mid-byte", async () => {
    const whole = encoder.encode(event({ type: "TEXT_MESSAGE_CONTENT", delta: "héllo ✓ 你好" }) + event({ type: "RUN_FINISHED" }));
    // One byte per read: every line and every multi-byte character is cut.
    const { stream } = chunked(Array.from(whole, (b) => Uint8Array.of(b)));
    expect(await run(client(stream).agent)).toEqual(["chunk:héllo ✓ 你好", "done:héllo ✓ 你好"]);
  });

  it("RUN_FINISHED and then [DONE] end once, and the rest of the stream is not read", async () => {
    const { stream, state } = chunked(
      [event({ type: "TEXT_MESSAGE_CONTENT", delta: "a" }) + event({ type: "RUN_FINISHED" }), "data: [DONE]\n\n"],
      { endless: () => encoder.encode(event({ type: "TEXT_MESSAGE_CONTENT", delta: "more" })) },
    );
    expect(await run(client(stream).agent)).toEqual(["chunk:a", "done:a"]);
    expect(state.cancelled).toBe(true);
    expect(state.pulls).toBeLessThan(5);
  });

  it.each([
    ["RUN_ERROR with a message", [event({ type: "TEXT_MESSAGE_CONTENT", delta: "x" }), event({ type: "RUN_ERROR", message: "boom" })], ["chunk:x", "error:boom"]],
    ["RUN_ERROR without one", [event({ type: "RUN_ERROR" })], ["error:Pelmo run error"]],
    ["[DONE]", [event({ type: "TEXT_MESSAGE_CONTENT", delta: "x" }), "data: [DONE]\n"], ["chunk:x", "done:x"]],
    ["RUN_FINISHED before any text", [event({ type: "RUN_FINISHED" })], ["done:"]],
    ["an end without an ending event, with text", [event({ type: "TEXT_MESSAGE_CONTENT", delta: "x" })], ["chunk:x", "done:x"]],
    ["an end without text or ending", [event({ type: "RUN_STARTED" })], ["error:Pelmo ended the stream without a reply"]],
    ["a last line without a newline", [event({ type: "TEXT_MESSAGE_CONTENT", delta: "x" }), 'data: {"type":"RUN_FINISHED"}'], ["chunk:x", "done:x"]],
  ])("%s", async (_name, chunks, expected) => {
    expect(await run(client(chunked(chunks).stream).agent)).toEqual(expected);
  });

  it("an error status reports the status and the body's first 200 characters", async () => {
    const html = "<!doctype html><html><body>" + "错".repeat(300) + "</body></html>";
    const calls = await run(client(html, 500).agent);
    expect(calls).toEqual([`error:Pelmo HTTP 500: ${Array.from(html).slice(0, 200).join("")}`]);
  });

  it("an error body is read only to its first kilobyte", async () => {
    const { stream, state } = chunked([], { endless: () => new Uint8Array(100).fill(65) });
    const calls = await run(client(stream, 502).agent);
    expect(calls).toEqual([`error:Pelmo HTTP 502: ${"A".repeat(200)}`]);
    expect(state.pulls).toBeLessThanOrEqual(12);
    expect(state.cancelled).toBe(true);
  });

  it("an endless line fails once it passes 1 MiB, without reading on", async () => {
    const { stream, state } = chunked(["data: "], { endless: () => new Uint8Array(64 * 1024).fill(120) });
    expect(await run(client(stream).agent)).toEqual(["error:Event stream line longer than 1 MiB"]);
    expect(state.pulls * 64 * 1024).toBeLessThan(MAX_LINE_BYTES + 3 * 64 * 1024);
    expect(state.cancelled).toBe(true);
  });

  it("an abort ends silently", async () => {
    const controller = new AbortController();
    const fetch = (async (_url: string, init: RequestInit) => {
      controller.abort();
      throw init.signal?.reason ?? new Error("aborted");
    }) as unknown as typeof globalThis.fetch;
    expect(await run(new AgUiClient("http://x", { fetch }), controller.signal)).toEqual([]);
  });

  it("a network failure is reported", async () => {
    const fetch = (async () => {
      throw new TypeError("fetch failed");
    }) as unknown as typeof globalThis.fetch;
    expect(await run(new AgUiClient("http://x", { fetch }))).toEqual(["error:fetch failed"]);
  });
});

describe("AgUiClient.checkHealth", () => {
  it.each([
    [200, true],
    [204, true],
    [404, false],
    [503, false],
  ])("status %i -> %s", async (status, expected) => {
    const { agent, requests } = client(status === 204 ? null : "{}", status);
    expect(await agent.checkHealth()).toBe(expected);
    expect(requests[0].url).toBe("http://127.0.0.1:8088/health");
  });

  it("a network failure answers false", async () => {
    const fetch = (async () => {
      throw new TypeError("connect ECONNREFUSED");
    }) as unknown as typeof globalThis.fetch;
    expect(await new AgUiClient("http://x", { fetch }).checkHealth()).toBe(false);
  });
});

describe("line reader", () => {
  it("keeps \\r for the caller and yields an unfinished last line at the end", async () => {
    const lines: string[] = [];
    for await (const line of readLines(chunked(["a\r\nb", "c\n", "tail"]).stream)) lines.push(line);
    expect(lines).toEqual(["a\r", "bc", "tail"]);
  });

  it("readBodyStart stops at the limit even inside a character", async () => {
    const response = new Response(chunked(["é".repeat(600)]).stream);
    const start = await readBodyStart(response, 5);
    expect(start).toBe("éé\uFFFD");
  });
});
