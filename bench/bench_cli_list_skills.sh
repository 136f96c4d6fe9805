#!/usr/bin/env bash
# `--cli-list-skills` over a program folder with 50 skill folders (plus the two starter skills), side by
# side with a bare interpreter start. Target: the dozude run takes at most twice `/usr/bin/python3 -c pass`.
#   bench/bench_cli_list_skills.sh [path to dozude]   (default: build/src/app/dozude)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/cli_bench_runtime.sh "$@"
for i in $(seq -w 1 50); do
  mkdir -p "$RUNTIME/lib_bench_$i"
  cat > "$RUNTIME/lib_bench_$i/bench_$i.py" <<PY
"""Benchmark skill $i."""


def describe():
    return {"ok": True, "skill": "bench_$i"}


def add(a, b=0):
    return a + b
PY
  echo "Benchmark skill $i: describe() and add(a, b)." > "$RUNTIME/lib_bench_$i/read.txt"
done
"$BIN" --cli-list-skills > "$RUNTIME/first.json" # first run writes the starter skills and the store copies
sleep 1.2 # files changed within the last second are always re-read, so let them settle
python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print('active skills:', d['result']['counts']['active'])" \
  "$RUNTIME/first.json"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (2 shared cores)"

"$(dirname "$0")/against_python.sh" "$BIN --cli-list-skills" "dozude --cli-list-skills (52 skills)" 2 60 5
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
