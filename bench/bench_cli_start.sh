#!/usr/bin/env bash
# Start-up cost of a one-action command-line run, side by side with a bare interpreter start.
# Target: the dozude run takes at most half the time of `/usr/bin/python3 -c pass`.
#   bench/bench_cli_start.sh [path to dozude]   (default: build/src/app/dozude)
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/src/app/dozude}
[ -x "$BIN" ] || { echo "build dozude first (cmake --build build --target dozude)" >&2; exit 2; }
BIN=$(realpath "$BIN")
RUNTIME=$(mktemp -d)
trap 'rm -rf "$RUNTIME"' EXIT
mkdir -p "$RUNTIME/home" "$RUNTIME/work"
export DOZUDE_HOME="$RUNTIME" HOME="$RUNTIME/home"
ACTION='{"type": "message", "message": "hello"}'
"$BIN" --cli-action-json "$ACTION" > /dev/null # first run creates the data directory

"$(dirname "$0")/against_python.sh" "$BIN --cli-action-json '$ACTION'" "dozude one-action run" 0.5 100 10
