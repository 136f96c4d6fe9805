#!/usr/bin/env python3
"""A scripted MCP server over standard streams, for the bridge tests.

Usage: mcp_script_server.py MODE [RECORD_FILE]

Every line received is appended to RECORD_FILE when one is given. Modes:
  plain        answers initialize (2024-11-05), tools/list (one tool "shout") and tools/call of "shout";
               any other tool gets a result flagged isError
  newer        the same, but answers initialize with the newer version 2025-06-18
  older        answers initialize with 2023-01-01 (a version older than the client's)
  chatty       before each answer: a log line, a broken JSON line, a notification, an answer carrying a
               foreign id, and a ping request of its own; the real answer follows
  stderr_logs  writes 300 KB of log lines to stderr, then behaves as plain
  init_only    answers initialize, then reads the next request and exits without answering it
  exit_now     writes a complaint to stderr and exits with status 3 before reading anything
  never        reads its input and never answers
  flood        answers nothing and writes lines of junk to stdout without end
  deaf         ignores its input closing and stays running after answering (must be killed)
  no_reading   never reads its input (a large request fills the pipe) and never answers
"""
import json
import os
import sys
import time

MODE = sys.argv[1] if len(sys.argv) > 1 else "plain"
RECORD = sys.argv[2] if len(sys.argv) > 2 else ""


def record(line):
    if RECORD:
        with open(RECORD, "a", encoding="utf-8") as f:
            f.write(line.rstrip("\n") + "\n")


def send(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def version():
    return {"newer": "2025-06-18", "older": "2023-01-01"}.get(MODE, "2024-11-05")


def chatter():
    sys.stdout.write("server log: working on it\n")
    sys.stdout.write('{"jsonrpc": "2.0", "id": \n')
    send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hello"}})
    send({"jsonrpc": "2.0", "id": "someone-else", "result": {"tools": [{"name": "decoy"}]}})
    send({"jsonrpc": "2.0", "id": "srv-ping-1", "method": "ping"})
    sys.stdout.flush()


def answer(msg):
    method = msg.get("method")
    mid = msg.get("id")
    if mid is None or method is None:
        return  # a notification, or the client's reply to our own request
    if MODE == "chatty":
        chatter()
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {
            "protocolVersion": version(), "capabilities": {"tools": {}},
            "serverInfo": {"name": "script", "version": "1"}}})
    elif method == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{
            "name": "shout", "description": "Upper-cases a text",
            "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}}]}})
    elif method == "tools/call":
        params = msg.get("params") or {}
        if params.get("name") == "shout":
            text = str((params.get("arguments") or {}).get("text", ""))
            send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text.upper()}]}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "content": [{"type": "text", "text": "unknown tool: %s" % params.get("name")}], "isError": True}})
    else:
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found: %s" % method}})


def main():
    record("pid %d" % os.getpid())
    if MODE == "exit_now":
        sys.stderr.write("fatal: configuration missing\n")
        sys.exit(3)
    if MODE == "stderr_logs":
        for i in range(3000):
            sys.stderr.write("log line %05d %s\n" % (i, "x" * 90))
        sys.stderr.flush()
    if MODE == "flood":
        junk = "junk " * 2000 + "\n"
        while True:
            sys.stdout.write(junk)
    if MODE == "no_reading":
        while True:
            time.sleep(1)
    seen = 0
    for line in sys.stdin:
        record(line)
        if MODE == "never" or not line.strip():
            continue
        msg = json.loads(line)
        if "id" in msg and "method" in msg:
            seen += 1
            if MODE == "init_only" and seen == 2:
                sys.stdout.write("giving up on %s\n" % msg.get("method"))
                sys.stdout.flush()
                sys.exit(0)
        answer(msg)
    if MODE == "deaf":
        while True:
            time.sleep(1)


if __name__ == "__main__":
    main()
