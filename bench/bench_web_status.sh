#!/usr/bin/env bash
# Throughput and latency of GET /api/status on the headless agent (wrk, 32 connections, loopback only),
# and the agent's idle resident memory. Usage: bench/bench_web_status.sh [build folder]
set -euo pipefail
BUILD=${1:-build}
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
wrk -t2 -c32 -d10s --latency "http://127.0.0.1:$PORT/api/status" | grep -E "Requests/sec|50%|99%"
echo "RSS after load: $(ps -o rss= -p "$PID" | tr -d ' ') KiB"
