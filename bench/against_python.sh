#!/usr/bin/env bash
# Times a command side by side with a bare python3 start (hyperfine) and prints both medians and their
# ratio against a target. Usage: bench/against_python.sh "<command>" "<label>" <target ratio> <runs> <warmup>
set -euo pipefail
CMD=$1 LABEL=$2 TARGET=$3 RUNS=${4:-100} WARMUP=${5:-10}
OUT=$(mktemp)
trap 'rm -f "$OUT"' EXIT
hyperfine -N --warmup "$WARMUP" --runs "$RUNS" --export-json "$OUT" "$CMD" "/usr/bin/python3 -c pass" >/dev/null
/usr/bin/python3 - "$OUT" "$LABEL" "$TARGET" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
label, target = sys.argv[2], float(sys.argv[3])
ours, py = r[0]["median"], r[1]["median"]
print(f"{label}: median {ours * 1000:.2f} ms")
print(f"python3 -c pass: median {py * 1000:.2f} ms")
print(f"ratio: {ours / py:.2f} (target <= {target:.2f}) -> {'met' if ours <= target * py else 'NOT met'}")
PY
