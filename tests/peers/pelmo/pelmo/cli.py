"""The "pelmo" command: --version, init, app."""

import argparse
import json
import os
import signal
import sys
import time

from pelmo import __version__, control


def _init(args):
    control.record("init", argv=sys.argv[1:])
    if control.settings()["init"] == "fail":
        print("pelmo init: failed (told to by PELMO_FAKE_INIT)", file=sys.stderr)
        return 1
    answers = {"provider": "deepseek", "workspace": "~/.pelmo/workspace"}
    if not args.defaults:
        print("Model provider [deepseek]: ", end="", flush=True)
        line = sys.stdin.readline()
        if not line:
            print("pelmo init: no answer on standard input; use --defaults", file=sys.stderr)
            return 1
        answers["provider"] = line.strip() or answers["provider"]
    folder = os.path.join(os.path.expanduser("~"), ".pelmo")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(answers, f, indent=2)
    print("Initialised pelmo in " + folder, flush=True)
    return 0


def _app(args):
    from pelmo.server import AgentServer

    settings = control.settings()
    control.record("start", argv=sys.argv[1:], ppid=os.getppid(), host=args.host, port=args.port)
    if settings["exit_at_start"] is not None:
        code = int(settings["exit_at_start"])
        print("pelmo: starting on %s:%d" % (args.host, args.port), flush=True)
        print("pelmo: exiting at once with code %d (told to by PELMO_FAKE_EXIT_AT_START)" % code, file=sys.stderr, flush=True)
        control.record("exit", code=code)
        return code
    if settings["listen_delay_ms"]:
        time.sleep(float(settings["listen_delay_ms"]) / 1000)
    try:
        server = AgentServer(args.host, args.port)
    except OSError as e:
        print("ERROR:    [Errno %d] error while attempting to bind on address (%r, %d): %s"
              % (e.errno or 0, args.host, args.port, e.strerror), file=sys.stderr, flush=True)
        control.record("exit", code=1, error=str(e))
        return 1

    def stop(signum, frame):
        raise KeyboardInterrupt

    try:
        # From here on a SIGTERM ends the serving, so the line below is only
        # printed once a stop is handled cleanly.
        signal.signal(signal.SIGTERM, stop)
        control.record("listening", host=args.host, port=server.server_address[1])
        print("INFO:     pelmo %s (test stand-in) listening on http://%s:%d"
              % (__version__, args.host, server.server_address[1]), flush=True)
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        server.server_close()
        control.record("exit", code=0)
        print("INFO:     pelmo stopped", flush=True)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="pelmo", description="pelmo agent (test stand-in)")
    parser.add_argument("--version", action="version", version="pelmo " + __version__)
    sub = parser.add_subparsers(dest="command")
    init = sub.add_parser("init", help="create the agent's own settings")
    init.add_argument("--defaults", action="store_true", help="take the default answers")
    app = sub.add_parser("app", help="serve the agent over HTTP")
    app.add_argument("--host", default="127.0.0.1")
    app.add_argument("--port", type=int, default=8088)
    args = parser.parse_args(argv)
    if args.command == "init":
        return _init(args)
    if args.command == "app":
        return _app(args)
    parser.print_help()
    return 2


if __name__ == "__main__":
    sys.exit(main())
