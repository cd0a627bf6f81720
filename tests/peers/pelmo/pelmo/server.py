"""The agent's HTTP interface: readiness, model set-up, the /ag-ui event
stream, the phone-bridge chat and skill paths. Every request is recorded
before it is answered."""

import json
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from pelmo import __version__, control, streams

HEALTH_PATHS = ("/api/version", "/", "/health")
PROBE_PATHS = ("/agent/process", "/api/agent/process", "/process")
ERROR_PAGE = (
    "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body>"
    "<h1>Internal Server Error</h1><p>The pelmo stand-in was told to fail this request. "
    "This page is long enough that a client showing only its start cuts it: "
    "lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p>"
    "</body></html>"
)
DEFAULT_SKILLS = [
    {
        "name": "web-search",
        "version": "1.2.0",
        "description": "Search the web",
        "source": "builtin",
        "enabled": True,
        "functions": ["search"],
    },
    {"name": "notes", "content": '---\nname: notes\ndescription: "Keep notes"\n---\n', "enabled": False},
]


def user_text_of_run(body):
    messages = body.get("messages") if isinstance(body, dict) else None
    if not isinstance(messages, list) or not messages or not isinstance(messages[-1], dict):
        return ""
    content = messages[-1].get("content")
    if isinstance(content, list):
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return content if isinstance(content, str) else ""


def user_text_of_chat(body):
    try:
        return "".join(p.get("text", "") for item in body["input"] for p in item["content"] if isinstance(p, dict))
    except (KeyError, TypeError, AttributeError):
        return ""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "pelmo-standin/" + __version__

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _log(self, status):
        host, port = self.client_address[:2]
        line = 'INFO:     %s:%s - "%s %s HTTP/1.1" %d' % (host, port, self.command, self.path, status)
        print(line, file=sys.stderr, flush=True)

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def do_OPTIONS(self):
        # A page's preflight: answered only when an origin is allowed.
        if not control.settings()["cors"]:
            return self._send(405, {"detail": "Method Not Allowed"})
        self.send_response(204)
        self.send_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
        self.send_header("Content-Length", "0")
        self.end_headers()
        self._log(204)

    def end_headers(self):
        origin = control.settings()["cors"]
        if origin:
            self.send_header("Access-Control-Allow-Origin", origin)
        super().end_headers()

    def _send(self, status, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else (
            payload.encode("utf-8") if isinstance(payload, str) else json.dumps(payload).encode("utf-8")
        )
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self._log(status)

    def _handle(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = raw.decode("utf-8", "replace")
        settings = control.settings()
        method = self.command
        status = self._route_status(settings, method, path)
        control.record(
            "request",
            method=method,
            path=path,
            query=query,
            headers={k.lower(): v for k, v in self.headers.items() if k.lower() in ("content-type", "authorization", "origin")},
            body=body,
            status=status,
        )
        delay = control.lookup(settings["delay_ms"], method, path)
        if delay:
            time.sleep(float(delay) / 1000)
        if status == "hang":
            return self._hang()
        if status != 200:
            detail = "Not Found" if status == 404 else "Stand-in answer %d" % status
            return self._send(status, {"detail": detail})
        self._answer(settings, method, path, body)

    def _route_status(self, settings, method, path):
        """The status this request gets: a switch, the health state, or the route's own."""
        forced = control.lookup(settings["status"], method, path)
        if forced is not None:
            return forced if forced == "hang" else int(forced)
        if method == "GET" and path in HEALTH_PATHS:
            health = settings["health"]
            if health == "hang":
                return "hang"
            if health == "down" or time.monotonic() < self.server.ready_at(settings):
                return 503
            if health == "version_404" and path == "/api/version":
                return 404
            return 200
        known = {
            ("PUT", "/api/models/active"),
            ("GET", "/api/models/active"),
            ("POST", "/api/models/custom-providers"),
            ("POST", "/ag-ui"),
        }
        if (method, path) in known:
            return 200
        if method == "PUT" and path.startswith("/api/models/") and path.endswith("/config") and path.count("/") == 4:
            return 200
        if method == "POST" and path in settings["chat_paths"]:
            return 200
        if method == "GET" and path in settings["skills_paths"]:
            return 200
        return 404

    def _answer(self, settings, method, path, body):
        state = self.server.models
        if path == "/api/version":
            return self._send(200, {"name": "pelmo", "version": settings["version"]})
        if path == "/":
            return self._send(200, "<!DOCTYPE html><html><body>pelmo</body></html>", "text/html; charset=utf-8")
        if path == "/health":
            return self._send(200, {"status": "ok"})
        if path == "/api/models/active":
            if method == "PUT":
                state["active"] = body
            return self._send(200, state.get("active") or {})
        if path == "/api/models/custom-providers":
            state.setdefault("custom", []).append(body)
            return self._send(200, {"id": (body or {}).get("id") if isinstance(body, dict) else None, "created": True})
        if path.startswith("/api/models/"):
            provider = path.split("/")[3]
            state.setdefault("providers", {})[provider] = body
            return self._send(200, {"provider": provider, "configured": True})
        if path == "/ag-ui":
            text = user_text_of_run(body)
            answer = streams.pick(settings["ag_ui"], text)
            return self._stream(answer, streams.ag_ui_events(answer, body, text))
        if path in settings["chat_paths"]:
            text = user_text_of_chat(body)
            session = body.get("session_id", "") if isinstance(body, dict) else ""
            answer = streams.pick(settings["chat"], text)
            return self._stream(answer, streams.chat_events(answer, session, text))
        if path in settings["skills_paths"]:
            skills = settings["skills"] if settings["skills"] is not None else DEFAULT_SKILLS
            return self._send(200, skills if settings["skills_form"] == "list" else {"skills": skills})
        self._send(404, {"detail": "Not Found"})

    def _stream(self, answer, events):
        if answer.get("delay_ms"):
            time.sleep(float(answer["delay_ms"]) / 1000)
        status = int(answer.get("status") or 200)
        if status != 200:
            return self._send(status, str(answer.get("body", ERROR_PAGE)), answer.get("content_type", "text/html; charset=utf-8"))
        pause = float(answer.get("split_delay_ms", 10)) / 1000
        written = 0
        try:
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream; charset=utf-8")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            self._log(200)
            for piece in streams.writes(answer, events):
                if written and pause:
                    time.sleep(pause)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                written += 1
            if answer.get("hang"):
                return self._hang()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            control.record("client_gone", path=self.path, writes=written)
            self.close_connection = True

    def _hang(self):
        """Sends nothing until the client goes away."""
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass
        control.record("client_gone", path=self.path, writes=0)


class AgentServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, host, port):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.started = time.monotonic()
        self.models = {}
        super().__init__((host, port), Handler)

    def ready_at(self, settings):
        return self.started + float(settings["ready_delay_ms"] or 0) / 1000
