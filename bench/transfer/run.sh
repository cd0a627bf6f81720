#!/usr/bin/env bash
# Runs the transfer benchmark; installs curl first when it is missing.
set -euo pipefail
bench="$1"
host="$2"
shift 2
if ! command -v curl >/dev/null; then
  sudo=$([ "$(id -u)" = 0 ] || echo sudo)
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends curl
fi
exec "$bench" "$host" "$@"
