"""The pelmo stand-in as the program meets it: built into a wheel, installed
into a fresh venv by pip with no index, run as "pelmo app", recording what it
is sent and obeying its switches.

    python3 test_standin.py   (PELMO_WHEEL_DIR names the wheel's folder)
"""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

WHEEL_DIR = os.environ.get("PELMO_WHEEL_DIR", "")
PYTHON = os.environ.get("PELMO_TEST_PYTHON", sys.executable)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """One "pelmo app" process with its own record and control files."""

    def __init__(self, venv, home, env=None, control=None, host="127.0.0.1"):
        self.dir = tempfile.mkdtemp(prefix="pelmo-agent-")
        self.record_path = os.path.join(self.dir, "record.jsonl")
        self.control_path = os.path.join(self.dir, "control.json")
        self.set_control(control or {})
        self.port = free_port()
        self.host = host
        full_env = dict(os.environ, HOME=home, PELMO_FAKE_RECORD=self.record_path, PELMO_FAKE_CONTROL=self.control_path)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [os.path.join(venv, "bin", "pelmo"), "app", "--host", host, "--port", str(self.port)],
            env=full_env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def set_control(self, control):
        with open(self.control_path, "w", encoding="utf-8") as f:
            json.dump(control, f)

    def wait_listening(self):
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            raise AssertionError("no listening line: %r %s" % (line, self.proc.stderr.read()))
        return line

    def request(self, method, path, body=None, timeout=10, raw=False):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        data = json.dumps(body).encode() if body is not None else None
        headers = {"Content-Type": "application/json"} if body is not None else {}
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            payload = res.read()
        finally:
            conn.close()
        return res.status, payload if raw else payload.decode("utf-8")

    def raw_stream(self, path, body):
        """The response's head and the chunks of its chunked body, as written."""
        data = json.dumps(body).encode()
        with socket.create_connection((self.host, self.port), timeout=10) as s:
            s.sendall(
                b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                b"Connection: close\r\n\r\n%s" % (path.encode(), len(data), data)
            )
            raw = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                raw += piece
        head, _, rest = raw.partition(b"\r\n\r\n")
        chunks = []
        while rest:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line, 16)
            if size == 0:
                break
            chunks.append(rest[:size])
            rest = rest[size + 2 :]
        return head.decode(), chunks

    def records(self, kind=None):
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        return [e for e in entries if kind is None or e["kind"] == kind]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sse_events(body):
    out = []
    for block in body.split("\n\n"):
        if not block:
            continue
        assert block.startswith("data: "), block
        data = block[6:]
        out.append(data if data == "[DONE]" else json.loads(data))
    return out


class StandIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isdir(WHEEL_DIR):
            raise unittest.SkipTest("PELMO_WHEEL_DIR does not name the wheel folder")
        cls.tmp = tempfile.mkdtemp(prefix="pelmo-standin-")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        cls.venv = os.path.join(cls.tmp, "venv")
        subprocess.run([PYTHON, "-m", "venv", cls.venv], check=True)
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_FIND_LINKS=WHEEL_DIR, PIP_DISABLE_PIP_VERSION_CHECK="1")
        cls.pip = subprocess.run(
            [os.path.join(cls.venv, "bin", "pip"), "install", "pelmo"], env=env, capture_output=True, text=True
        )
        cls.agents = []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def agent(self, **kwargs):
        a = Agent(self.venv, self.home, **kwargs)
        self.addCleanup(a.stop)
        return a

    def test_pip_installs_it_from_the_wheel_folder_alone(self):
        self.assertEqual(self.pip.returncode, 0, self.pip.stderr)
        self.assertIn("Successfully installed pelmo-0.1.0", self.pip.stdout)
        out = subprocess.run([os.path.join(self.venv, "bin", "pelmo"), "--version"], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "pelmo 0.1.0"))

    def test_without_the_wheel_folder_pip_fails(self):
        env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PIP_FIND_LINKS", None)
        out = subprocess.run(
            [os.path.join(self.venv, "bin", "pip"), "install", "--force-reinstall", "pelmo"],
            env=env,
            capture_output=True,
            text=True,
        )
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("No matching distribution found for pelmo", out.stderr)

    def test_init_with_defaults_and_its_failure_switch(self):
        record = os.path.join(self.tmp, "init.jsonl")
        pelmo = os.path.join(self.venv, "bin", "pelmo")
        env = dict(os.environ, HOME=self.home, PELMO_FAKE_RECORD=record)
        ok = subprocess.run([pelmo, "init", "--defaults"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(ok.returncode, 0, ok.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.home, ".pelmo", "config.json")))
        # Without --defaults it would ask; with nothing on standard input it fails.
        asks = subprocess.run([pelmo, "init"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(asks.returncode, 1)
        fails = subprocess.run(
            [pelmo, "init", "--defaults"], env=dict(env, PELMO_FAKE_INIT="fail"), capture_output=True, text=True
        )
        self.assertEqual(fails.returncode, 1)
        self.assertIn("pelmo init: failed", fails.stderr)
        with open(record, encoding="utf-8") as f:
            self.assertEqual([json.loads(l)["argv"] for l in f], [["init", "--defaults"], ["init"], ["init", "--defaults"]])

    def test_app_answers_readiness_and_model_setup_and_records_it(self):
        a = self.agent(control={"status": {"PUT /api/models/dashscope/config": 404}})
        a.wait_listening()
        self.assertEqual(a.request("GET", "/api/version"), (200, '{"name": "pelmo", "version": "0.1.0"}'))
        self.assertEqual(a.request("GET", "/")[0], 200)
        self.assertEqual(a.request("GET", "/health")[0], 200)
        setup = [
            ("PUT", "/api/models/deepseek/config", {"api_key": "sk-1", "base_url": "https://x.example/v1"}, 200),
            ("PUT", "/api/models/dashscope/config", {"api_key": "sk-2"}, 404),
            ("POST", "/api/models/custom-providers", {"api_key": "sk-2", "base_url": "", "id": "quorvik-custom", "name": "ZALTO (qwen)"}, 200),
            ("PUT", "/api/models/active", {"model_id": "qwen-max", "provider_id": "dashscope"}, 200),
        ]
        for method, path, body, status in setup:
            self.assertEqual(a.request(method, path, body)[0], status, path)
        self.assertEqual(a.request("GET", "/api/models/active"), (200, '{"model_id": "qwen-max", "provider_id": "dashscope"}'))
        self.assertEqual(a.request("GET", "/api/nothing")[0], 404)

        start = a.records("start")[0]
        self.assertEqual(start["argv"], ["app", "--host", "127.0.0.1", "--port", str(a.port)])
        self.assertEqual(start["pid"], a.proc.pid)
        requests = [(r["method"], r["path"], r["body"], r["status"]) for r in a.records("request")]
        self.assertEqual(requests[3:7], [(m, p, b, s) for m, p, b, s in setup])
        self.assertEqual(a.records("request")[3]["headers"]["content-type"], "application/json")

    def test_ag_ui_streams_the_run_events(self):
        a = self.agent()
        a.wait_listening()
        run = {"threadId": "quorvik-pelmo-local", "runId": "run_1", "messages": [{"id": "msg_1", "role": "user", "content": "hi"}],
               "tools": [], "context": [], "forwardedProps": {}}
        status, body = a.request("POST", "/ag-ui", run)
        self.assertEqual(status, 200)
        events = sse_events(body)
        self.assertEqual(
            [e["type"] for e in events],
            ["RUN_STARTED", "TEXT_MESSAGE_START"] + ["TEXT_MESSAGE_CONTENT"] * 6 + ["TEXT_MESSAGE_END", "RUN_FINISHED"],
        )
        self.assertEqual("".join(e.get("delta", "") for e in events), "Hello from pelmo. You said: hi")
        self.assertEqual(events[0]["threadId"], "quorvik-pelmo-local")
        self.assertEqual(a.records("request")[0]["body"], run)

    def test_ag_ui_writes_can_split_lines_and_characters(self):
        a = self.agent(control={"ag_ui": [
            {"match": "chars", "text": "héllo wörld ✓", "split": "mid_char", "split_delay_ms": 0},
            {"match": "every", "text": "abc", "split": {"every": 7}, "split_delay_ms": 0},
        ]})
        a.wait_listening()
        run = {"messages": [{"role": "user", "content": "chars"}]}
        head, chunks = a.raw_stream("/ag-ui", run)
        self.assertIn("text/event-stream", head)
        body = b"".join(chunks)
        self.assertEqual("".join(e.get("delta", "") for e in sse_events(body.decode())), "héllo wörld ✓")
        cut_chars = [c for c in chunks if c and (c[-1] & 0xC0) in (0xC0, 0x80) and not c.endswith(b"\n")]
        self.assertGreaterEqual(len(cut_chars), 3, "no write ends inside a character")
        self.assertTrue(all(c.endswith(b"\n\n") for c in chunks[1::2]))  # each event's second half

        _, chunks = a.raw_stream("/ag-ui", {"messages": [{"role": "user", "content": "every"}]})
        self.assertTrue(all(len(c) == 7 for c in chunks[:-1]))

    def test_ag_ui_error_answers(self):
        a = self.agent(control={"ag_ui": [
            {"match": "500", "status": 500},
            {"match": "run-error", "text": "partial", "error": "model exploded"},
            {"match": "open-end", "text": "no end", "finish": False},
            {"match": "done", "text": "x", "done_marker": True},
        ]})
        a.wait_listening()
        status, body = a.request("POST", "/ag-ui", {"messages": [{"role": "user", "content": "500"}]})
        self.assertEqual(status, 500)
        self.assertTrue(body.startswith("<!DOCTYPE html>") and len(body) > 200)
        events = sse_events(a.request("POST", "/ag-ui", {"messages": [{"role": "user", "content": "run-error"}]})[1])
        self.assertEqual(events[-1], {"type": "RUN_ERROR", "message": "model exploded"})
        self.assertEqual(events[-3]["delta"], "partial")
        events = sse_events(a.request("POST", "/ag-ui", {"messages": [{"role": "user", "content": "open-end"}]})[1])
        self.assertEqual(events[-1]["type"], "TEXT_MESSAGE_END")
        events = sse_events(a.request("POST", "/ag-ui", {"messages": [{"role": "user", "content": "done"}]})[1])
        self.assertEqual(events[-2:], [{"type": "RUN_FINISHED", "threadId": "thread", "runId": "run"}, "[DONE]"])

    def test_phone_bridge_paths(self):
        a = self.agent(control={
            "chat_paths": ["/process"],
            "skills_paths": ["/skills"],
            "chat": {"text": "ok then", "tool_calls": [{"name": "search", "args": {"q": "x"}, "result": "found"}], "response": True},
        })
        a.wait_listening()
        probe = {"input": [{"role": "user", "content": [{"type": "text", "text": "ping"}]}], "session_id": "endpoint-detect"}
        self.assertEqual(a.request("POST", "/agent/process", probe)[0], 404)
        self.assertEqual(a.request("POST", "/api/agent/process", probe)[0], 404)
        status, body = a.request("POST", "/process", probe)
        self.assertEqual(status, 200)
        events = sse_events(body)
        self.assertEqual(events[0], {"type": "TOOL_CALL_START", "tool_call_name": "search", "args": {"q": "x"}})
        self.assertEqual(events[1]["type"], "TOOL_CALL_RESULT")
        self.assertEqual([e["text"] for e in events if isinstance(e, dict) and e.get("object") == "content"], ["ok ", "then"])
        self.assertEqual(events[-2]["output"][0]["content"][0]["text"], "ok then")
        self.assertEqual(events[-1], "[DONE]")
        self.assertEqual(a.request("GET", "/api/skills")[0], 404)
        status, body = a.request("GET", "/skills")
        self.assertEqual([s["name"] for s in json.loads(body)["skills"]], ["web-search", "notes"])
        self.assertEqual([r["path"] for r in a.records("request")],
                         ["/agent/process", "/api/agent/process", "/process", "/api/skills", "/skills"])

    def test_switches_change_a_running_agent(self):
        a = self.agent(control={"health": "version_404"})
        a.wait_listening()
        self.assertEqual(a.request("GET", "/api/version")[0], 404)
        self.assertEqual(a.request("GET", "/")[0], 200)
        a.set_control({"health": "down"})
        self.assertEqual(a.request("GET", "/")[0], 503)
        a.set_control({"health": "hang"})
        with self.assertRaises(socket.timeout):
            a.request("GET", "/api/version", timeout=0.5)
        a.set_control({"status": {"PUT /api/models/active": "hang"}})
        with self.assertRaises(socket.timeout):
            a.request("PUT", "/api/models/active", {}, timeout=0.5)
        a.set_control({"status": {"POST /api/models/*": 500}})
        self.assertEqual(a.request("POST", "/api/models/custom-providers", {})[0], 500)
        self.assertEqual(a.request("GET", "/api/version")[0], 200)

    def test_slow_readiness(self):
        # Long enough that the first request comes within it on a loaded machine.
        a = self.agent(env={"PELMO_FAKE_READY_DELAY_MS": "5000"})
        a.wait_listening()
        self.assertEqual(a.request("GET", "/api/version")[0], 503)
        deadline = time.monotonic() + 30
        while a.request("GET", "/api/version")[0] != 200:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)

    def test_exit_at_once_and_a_taken_port(self):
        a = self.agent(env={"PELMO_FAKE_EXIT_AT_START": "3"})
        self.assertEqual(a.proc.wait(timeout=10), 3)
        self.assertIn("exiting at once with code 3", a.proc.stderr.read())
        self.assertEqual([r["kind"] for r in a.records()], ["start", "exit"])

        first = self.agent()
        first.wait_listening()
        second = Agent(self.venv, self.home)
        self.addCleanup(second.stop)
        second.proc.kill()
        second.proc.wait()
        clash = subprocess.run(
            [os.path.join(self.venv, "bin", "pelmo"), "app", "--host", "127.0.0.1", "--port", str(first.port)],
            env=dict(os.environ, HOME=self.home), capture_output=True, text=True, timeout=20,
        )
        self.assertEqual(clash.returncode, 1)
        self.assertIn("error while attempting to bind", clash.stderr)

    def test_a_client_leaving_mid_stream_is_recorded(self):
        a = self.agent(control={"ag_ui": {"text": "one two three four", "hang": True}})
        a.wait_listening()
        conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=10)
        conn.request("POST", "/ag-ui", body=b'{"messages":[]}', headers={"Content-Type": "application/json"})
        res = conn.getresponse()
        self.assertEqual(res.status, 200)
        res.read1(1)
        conn.close()
        deadline = time.monotonic() + 10
        while not a.records("client_gone"):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

    def test_stop_by_sigterm_is_clean(self):
        a = self.agent()
        a.wait_listening()
        a.proc.terminate()
        self.assertEqual(a.proc.wait(timeout=10), 0)
        self.assertEqual(a.records()[-1]["kind"], "exit")

    def test_ipv6_loopback(self):
        a = self.agent(host="::1")
        a.wait_listening()
        self.assertEqual(a.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
