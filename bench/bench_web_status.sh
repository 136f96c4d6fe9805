#!/usr/bin/env bash
# Throughput and latency of GET /api/status on the headless agent (wrk, 32 connections, loopback only),
# and the agent's idle resident memory. Usage: bench/bench_web_status.sh [build folder] [runs]
# Each run opens its 32 connections anew, so the accept path is measured as well as the requests.
set -euo pipefail
BUILD=${1:-build}
RUNS=${2:-10}
BIN=$(realpath "$BUILD/src/app/dozude")
WORK=$(mktemp -d)
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home"
DOZUDE_HOME="$WORK/base" HOME="$WORK/home" VIVI_WEB_PORT=$PORT "$BIN" --headless >"$WORK/agent.log" 2>&1 &
PID=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$PORT/api/status" >/dev/null && break; sleep 0.1; done
sleep 1
echo "idle RSS: $(ps -o rss= -p "$PID" | tr -d ' ') KiB"
# Other work on the machine shows in the tail: the load is printed beside the figures.
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$RUNS"); do
  echo "run $run: $(wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$PORT/api/status" |
    awk '/Requests\/sec/ {r=$2} / 50%/ {p50=$2} / 99%/ {p99=$2} END {print r " req/s, p50 " p50 ", p99 " p99}')"
done
echo "RSS after load: $(ps -o rss= -p "$PID" | tr -d ' ') KiB"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
