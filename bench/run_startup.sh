#!/bin/sh
# Runs the start-up benchmark on a private X server and session bus.
#   bench/run_startup.sh <startup_runner> <baseline> <quorvik-desktop> [--runs N]
set -eu
runner=$1
shift
exec xvfb-run -a -s "-screen 0 1400x1000x24 -nolisten tcp" dbus-run-session -- "$runner" "$@"
