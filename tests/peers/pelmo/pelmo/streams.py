"""The event streams the stand-in answers with, and how their bytes are cut
into writes, so that a client meets lines and characters split across reads.

An answer (the "ag_ui" or "chat" setting) is an object, or a list of
objects of which the first whose "match" is in the user's text (or that has
no "match") is used. Its members, all optional:

  text          the answer; default "Hello from pelmo. You said: {user text}"
  pieces        the text pieces to send instead of the text's words
  tool_calls    [{"name", "args", "result"}]: tool events before the text
  error         send RUN_ERROR with this message after the pieces
  finish        false: the stream just ends, without RUN_FINISHED
  done_marker   true: "data: [DONE]" at the end (chat: default true)
  form          chat only: content (default) | agui | response
  response      chat, content form: also send the completed response
  events        the event objects to send instead of the generated ones
  raw           the exact body text to send instead
  data_prefix   default "data: "; "data:" gives lines without the blank
  status        answer this HTTP status with `body` instead of a stream
  body, content_type   of that answer (default an HTML page)
  delay_ms      wait before the answer's head
  split         events (default) | whole | mid_line | mid_char
                | {"every": N} | [byte offsets]: where writes are cut
  split_delay_ms  pause between writes (default 10)
  hang          true: after the pieces, keep the stream open, send nothing
"""

import json


def pick(answer, user_text):
    if isinstance(answer, list):
        for candidate in answer:
            if not isinstance(candidate, dict):
                continue
            match = candidate.get("match")
            if match is None or match in user_text:
                return candidate
        return {}
    return answer if isinstance(answer, dict) else {}


def words(text):
    pieces, current = [], ""
    for ch in text:
        if current and not current[-1].isspace() and ch.isspace():
            current += ch
            continue
        if current and current[-1].isspace() and not ch.isspace():
            pieces.append(current)
            current = ""
        current += ch
    if current:
        pieces.append(current)
    return pieces or [""]


def event_line(event, prefix="data: "):
    data = event if isinstance(event, str) else json.dumps(event, ensure_ascii=False, separators=(",", ":"))
    return (prefix + data + "\n\n").encode("utf-8")


def _pieces(answer, user_text):
    if isinstance(answer.get("pieces"), list):
        return [str(p) for p in answer["pieces"]]
    text = answer.get("text")
    if text is None:
        text = "Hello from pelmo. You said: " + user_text
    return words(str(text))


def ag_ui_events(answer, run_input, user_text):
    thread_id = run_input.get("threadId", "thread") if isinstance(run_input, dict) else "thread"
    run_id = run_input.get("runId", "run") if isinstance(run_input, dict) else "run"
    message_id = "msg-pelmo-1"
    events = [{"type": "RUN_STARTED", "threadId": thread_id, "runId": run_id}]
    for i, tool in enumerate(answer.get("tool_calls") or []):
        call = {"toolCallId": "tool-%d" % (i + 1), "toolCallName": tool.get("name", "tool")}
        start = {"type": "TOOL_CALL_START", **call}
        if "args" in tool:
            start["args"] = tool["args"]
        events += [start, {"type": "TOOL_CALL_END", **call, "result": tool.get("result")}]
    events.append({"type": "TEXT_MESSAGE_START", "messageId": message_id, "role": "assistant"})
    for piece in _pieces(answer, user_text):
        events.append({"type": "TEXT_MESSAGE_CONTENT", "messageId": message_id, "delta": piece})
    events.append({"type": "TEXT_MESSAGE_END", "messageId": message_id})
    if answer.get("error") is not None:
        events.append({"type": "RUN_ERROR", "message": answer["error"]})
    elif answer.get("finish", True):
        events.append({"type": "RUN_FINISHED", "threadId": thread_id, "runId": run_id})
    if answer.get("done_marker", False):
        events.append("[DONE]")
    return events


def chat_events(answer, session_id, user_text):
    form = answer.get("form", "content")
    if form == "agui":
        events = ag_ui_events(answer, {"threadId": session_id, "runId": "run-1"}, user_text)
        if answer.get("done_marker", True) and "[DONE]" not in events:
            events.append("[DONE]")
        return events
    pieces = _pieces(answer, user_text)
    events = []
    for tool in answer.get("tool_calls") or []:
        start = {"type": "TOOL_CALL_START", "tool_call_name": tool.get("name", "tool")}
        if "args" in tool:
            start["args"] = tool["args"]
        events += [start, {"type": "TOOL_CALL_RESULT", "tool_call_name": tool.get("name", "tool"), "result": tool.get("result")}]
    if form != "response":
        events += [{"object": "content", "delta": True, "text": p} for p in pieces]
    if form == "response" or answer.get("response", False):
        events.append(
            {
                "object": "response",
                "status": "completed",
                "output": [{"content": [{"type": "text", "text": "".join(pieces)}]}],
            }
        )
    if answer.get("error") is not None:
        events.append({"type": "RUN_ERROR", "message": answer["error"]})
    if answer.get("done_marker", True):
        events.append("[DONE]")
    return events


def _char_boundary(data, at):
    while 0 < at < len(data) and (data[at] & 0xC0) == 0x80:
        at += 1
    return at


def writes(answer, events):
    """The body as the list of byte strings to write, one after another."""
    if answer.get("raw") is not None:
        chunks = [str(answer["raw"]).encode("utf-8")]
    else:
        prefix = answer.get("data_prefix", "data: ")
        chunks = [event_line(e, prefix) for e in answer.get("events") or events]
    split = answer.get("split", "events")
    body = b"".join(chunks)
    if split == "events":
        return chunks
    if split == "whole":
        return [body]
    cuts = []
    if split in ("mid_line", "mid_char"):
        start = 0
        for chunk in chunks:
            cut = None
            if split == "mid_char":
                for i, byte in enumerate(chunk):
                    if byte >= 0xC0:  # the first byte of a multi-byte character
                        cut = i + 1
                        break
            if cut is None:
                cut = _char_boundary(chunk, len(chunk) // 2)
            cuts += [start + cut, start + len(chunk)]
            start += len(chunk)
    elif isinstance(split, dict) and int(split.get("every", 0)) > 0:
        cuts = list(range(int(split["every"]), len(body), int(split["every"])))
    elif isinstance(split, list):
        cuts = sorted(int(c) for c in split)
    out, last = [], 0
    for cut in cuts + [len(body)]:
        if last < cut <= len(body):
            out.append(body[last:cut])
            last = cut
    return out
