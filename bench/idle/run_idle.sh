#!/bin/sh
# Runs the idle benchmark on a private X server and session bus.
#   bench/idle/run_idle.sh <quorvik-desktop> [--minutes N] [--sample-s N] [--ping-ms N]
set -eu
here=$(dirname "$0")
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" dbus-run-session -- \
  node "$here/idle_bench.mjs" "$@"
