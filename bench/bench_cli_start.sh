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

hyperfine -N --warmup 10 --runs 100 --export-json "$RUNTIME/result.json" \
  "$BIN --cli-action-json '$ACTION'" \
  "/usr/bin/python3 -c pass"

/usr/bin/python3 - "$RUNTIME/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
ours, py = r[0]["median"], r[1]["median"]
print(f"dozude one-action run: median {ours * 1000:.2f} ms")
print(f"python3 -c pass:       median {py * 1000:.2f} ms")
print(f"ratio: {ours / py:.2f} (target <= 0.50) -> {'met' if ours <= py / 2 else 'NOT met'}")
PY
