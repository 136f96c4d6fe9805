#!/usr/bin/env bash
# Start-up cost of a one-action command-line run, side by side with a bare interpreter start.
# Target: the dozude run takes at most half the time of `/usr/bin/python3 -c pass`.
#   bench/bench_cli_start.sh [path to dozude]   (default: build/src/app/dozude)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/cli_bench_runtime.sh "$@"
ACTION='{"type": "message", "message": "hello"}'
"$BIN" --cli-action-json "$ACTION" > /dev/null # first run creates the data directory

"$(dirname "$0")/against_python.sh" "$BIN --cli-action-json '$ACTION'" "dozude one-action run" 0.5 100 10
