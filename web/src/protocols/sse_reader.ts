// The server-sent-event line reader shared by the local agent's clients: UTF-8
// decoded across chunk boundaries, lines split at "\n" across reads, and a cap
// on the unfinished line so that a stream without newlines cannot take the
// page's memory.

/** The longest unfinished line kept while waiting for its "\n". */
export const MAX_LINE_BYTES = 1024 * 1024;

export class LineTooLongError extends Error {
  constructor() {
    super("Event stream line longer than 1 MiB");
    this.name = "LineTooLongError";
  }
}

/**
 * Yields the complete lines of each read of `body` together (without their
 * "\n"; a trailing "\r" is left for the caller's trim). When the stream ends,
 * an unfinished last line comes as a batch of its own. Leaving the loop early
 * cancels the stream.
 */
export async function* readLineBatches(
  body: ReadableStream<Uint8Array>,
  maxLineBytes: number = MAX_LINE_BYTES,
): AsyncGenerator<string[], void, undefined> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  let buffer = "";
  let finished = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) {
        finished = true;
        buffer += decoder.decode();
        if (buffer !== "") yield [buffer];
        return;
      }
      buffer += decoder.decode(value, { stream: true });
      const lines: string[] = [];
      let start = 0;
      for (let at = buffer.indexOf("\n"); at >= 0; at = buffer.indexOf("\n", start)) {
        lines.push(buffer.slice(start, at));
        start = at + 1;
      }
      buffer = start === 0 ? buffer : buffer.slice(start);
      // UTF-16 units: at most one per byte of UTF-8, so this never cuts early.
      if (buffer.length > maxLineBytes) throw new LineTooLongError();
      if (lines.length > 0) yield lines;
    }
  } finally {
    if (!finished) {
      // The caller left early (an ending event, an error): stop the download.
      reader.cancel().catch(() => {});
    }
    reader.releaseLock();
  }
}

/** Each complete line of `body`, as `readLineBatches` gives them. */
export async function* readLines(
  body: ReadableStream<Uint8Array>,
  maxLineBytes: number = MAX_LINE_BYTES,
): AsyncGenerator<string, void, undefined> {
  for await (const batch of readLineBatches(body, maxLineBytes)) yield* batch;
}

/**
 * The data of a "data:" line, trimmed; null for any other line. The local
 * agent's stream wants exactly "data: " (`strictBlank`); the phone bridge also
 * takes "data:" without the blank.
 */
export function eventData(line: string, strictBlank: boolean): string | null {
  if (strictBlank) {
    if (!line.startsWith("data: ")) return null;
    return line.slice(6).trim();
  }
  if (!line.startsWith("data:")) return null;
  return line.slice(5).trim();
}

/** The first `maxBytes` of a body as text (for error messages), never more. */
export async function readBodyStart(response: Response, maxBytes: number = 1024): Promise<string> {
  const body = response.body;
  if (!body) return "";
  const reader = body.getReader();
  const parts: Uint8Array[] = [];
  let length = 0;
  try {
    while (length < maxBytes) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      length += value.length;
    }
  } catch {
    // What arrived before the failure is enough for the message.
  } finally {
    reader.cancel().catch(() => {});
  }
  const bytes = new Uint8Array(Math.min(length, maxBytes));
  let at = 0;
  for (const part of parts) {
    const take = Math.min(part.length, bytes.length - at);
    bytes.set(part.subarray(0, take), at);
    at += take;
    if (at === bytes.length) break;
  }
  // A character cut at the limit decodes as one replacement character.
  return new TextDecoder("utf-8").decode(bytes);
}
