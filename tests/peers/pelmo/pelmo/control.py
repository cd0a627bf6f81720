"""What the stand-in is told to do: environment variables read at start,
overlaid by a JSON control file that is read again for every request, so a
test can change the behaviour of a running agent."""

import fnmatch
import json
import os
import threading
import time

# Setting name -> default. Each can be set as PELMO_FAKE_<NAME upper-cased>
# (JSON for lists and objects, numbers as text) or as a member of the control
# file named by PELMO_FAKE_CONTROL.
DEFAULTS = {
    "record": "",  # JSON lines of everything the agent saw and did
    "exit_at_start": None,  # exit at once with this code, before listening
    "listen_delay_ms": 0,  # wait this long before listening
    "ready_delay_ms": 0,  # listening, but health paths answer 503 for this long
    "health": "ok",  # ok | version_404 | down | hang
    "status": {},  # "METHOD /path-pattern" -> status to answer instead
    "delay_ms": {},  # "METHOD /path-pattern" -> wait before answering
    "version": "0.1.0",
    "ag_ui": {},  # the answer of POST /ag-ui (see streams.py)
    "chat": {},  # the answer of the phone-bridge chat paths
    "chat_paths": ["/agent/process", "/api/agent/process", "/process"],
    "skills": None,  # the skill list; None: two built-in examples
    "skills_paths": ["/api/skills", "/skills"],
    "skills_form": "object",  # object: {"skills": [...]}; list: [...]
    "init": "ok",  # ok | fail: what "pelmo init" does
    "cors": "",  # an origin (or "*") that may call from a page; "" answers no CORS
}


def _from_env(name, default):
    raw = os.environ.get("PELMO_FAKE_" + name.upper())
    if raw is None:
        return default
    if isinstance(default, (dict, list)) or default is None:
        try:
            return json.loads(raw)
        except ValueError:
            return raw
    if isinstance(default, int):
        return int(raw)
    return raw


def settings():
    """The settings in force now."""
    current = {name: _from_env(name, default) for name, default in DEFAULTS.items()}
    path = os.environ.get("PELMO_FAKE_CONTROL")
    if path:
        try:
            with open(path, encoding="utf-8") as f:
                overlay = json.load(f)
            if isinstance(overlay, dict):
                current.update(overlay)
        except (OSError, ValueError):
            pass
    return current


def lookup(table, method, path):
    """The value of the first "METHOD /pattern" key (or "/pattern", any method)
    of `table` that matches; None when none does."""
    for key, value in (table or {}).items():
        parts = key.split(" ", 1)
        want_method, pattern = (parts[0], parts[1]) if len(parts) == 2 else ("*", parts[0])
        if want_method not in ("*", method):
            continue
        if fnmatch.fnmatchcase(path, pattern):
            return value
    return None


_record_lock = threading.Lock()


def record(kind, **fields):
    """Appends one JSON line to the record file, when one is named."""
    path = settings()["record"]
    if not path:
        return
    entry = {"kind": kind, "time": time.time(), "pid": os.getpid()}
    entry.update(fields)
    line = json.dumps(entry, ensure_ascii=False) + "\n"
    with _record_lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line)
