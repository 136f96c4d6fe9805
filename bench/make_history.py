#!/usr/bin/env python3
"""Builds a data folder (assistant_data) holding the history of N prior requests, at the sizes the
program's own bounds allow, for the per-request overhead benchmark.

    bench/make_history.py --requests 10000 --data /tmp/base/assistant_data

What N requests leave behind, spread over the year before now (a quarter of them planned by the
multi-agent pipeline, one in twenty saving a long-term memory, one in a hundred a note of the model's own):
- workspace_memory/: the system's notes (task outcomes, plans, long-term memory copies) as the program keeps
  them: at most 400 as files, the older ones folded 200 at a time into the monthly archive notes of
  workspace_memory/archive/; the model's notes, all kept;
- long_term_memory.json: the three lists full (400 items each);
- agent_task_state.json: the current record and the 20 last finished ones, as requests leave them;
- context_memory.json: the 120 last events, as requests leave them;
- recovery_queue.json (24 pending, 80 done), provider_health.json (120 attempts), ai_runtime_status.json
  (40 errors), api_key_runtime.json.
The search index is not written: the program builds it from the notes.
"""
import argparse
import json
import os
import random
import time

WORDS = """sea poem sister report weekly budget invoice garden weather schedule meeting notes summary draft
letter email photo album camera kitchen recipe dinner travel train ticket hotel booking flight holiday
birthday present shopping list apples pears coffee market price stock chart table spreadsheet column
document slide presentation word excel pdf convert resize image picture screenshot folder backup archive
music playlist song volume alarm reminder morning evening night weekend monday friday project deadline
task plan review check verify install update python script command shell file path download upload
website search news article translate chinese english french grammar spelling answer question explain
compare difference history science math formula physics chemistry biology health doctor medicine sleep
exercise running walking bicycle car repair insurance bank account password printer network router wifi
lamp light switch door sensor temperature humidity fan heater window curtain robot device board camera
family friend mother father brother child school homework teacher exam grade class lesson story book
movie series episode game score team match football basketball tennis swim mountain river lake forest""".split()
CHINESE = ["報告", "會議", "整理", "檔案", "天氣", "提醒", "行程", "照片", "表格", "簡報", "翻譯", "下載", "音樂", "購物", "預算"]


def now_text(t):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(t))


def stamp(t):
    return time.strftime("%Y%m%d_%H%M%S", time.localtime(t))


def sentence(rng, lo, hi):
    words = [rng.choice(WORDS) for _ in range(rng.randint(lo, hi))]
    if rng.random() < 0.3:
        words.insert(rng.randint(0, len(words)), rng.choice(CHINESE))
    return " ".join(words)


def slug(text):
    out, bad = [], False
    for c in text:
        ok = c.isascii() and (c.isalnum() or c in "._-") or "\u4e00" <= c <= "\u9fff"
        if ok:
            out.append(c)
            bad = False
        elif not bad:
            out.append("_")
            bad = True
    s = "".join(out).strip("._-")
    return s or "note"


def note_text(title, created, source, tags, body):
    head = ["---", f"title: {title}", f"created_at: {created}", f"updated_at: {created}", f"source: {source}", "tags:"]
    head += [f"  - {t}" for t in tags]
    return "\n".join(head) + "\n---\n" + body.rstrip() + "\n"


def reply_text(request, rng):
    lines = ["結論", "- 任務大致完成，執行結果已整理如下。", "", "進度", f"- 開始分析需求 - {request}",
             "- 建立 AI 請求 - groq/llama-3.3-70b-versatile", "- AI 已產生可執行結果 - {\"type\": \"message\"}",
             f"- 開始執行 - 訊息：{sentence(rng, 6, 14)}", f"- message：完成（{sentence(rng, 4, 10)}）"]
    return "\n".join(lines)


class Notes:
    """The notes folder as the program leaves it: system notes bounded, the oldest folded into archives."""

    MAX, KEPT = 400, 200

    def __init__(self, folder):
        self.folder = folder
        self.live = []  # (name, title, created, source, tags, body, month) of system notes, oldest first
        self.used = set()
        os.makedirs(folder, exist_ok=True)

    def _name(self, stem):
        name, n = stem + ".md", 1
        while name in self.used:
            n += 1
            name = f"{stem}_{n}.md"
        self.used.add(name)
        return name

    def write(self, t, title, source, tags, body, system):
        name = self._name(f"{stamp(t)}_{slug(title)}")
        created = now_text(t)
        if system:
            # A system note becomes a file at the end only if it is still live: one folded away would have been
            # written and removed long before, and removing thousands of files just before the benchmark makes
            # every file created in the folder meanwhile slow on file systems without a journal.
            self.live.append((name, title, created, source, tags, body, time.strftime("%Y%m", time.localtime(t))))
            if len(self.live) > self.MAX:  # as the program does after writing one
                self.fold(t)
        else:
            self._file(name, title, created, source, tags, body)

    def _file(self, name, title, created, source, tags, body):
        with open(os.path.join(self.folder, name), "w", encoding="utf-8") as f:
            f.write(note_text(title, created, source, tags, body))

    def finish(self):
        for name, title, created, source, tags, body, _ in self.live:
            self._file(name, title, created, source, tags, body)

    def fold(self, t):
        folded, self.live = self.live[: len(self.live) - self.KEPT], self.live[len(self.live) - self.KEPT:]
        archive = os.path.join(self.folder, "archive")
        os.makedirs(archive, exist_ok=True)
        for name, title, created, source, tags, text, month in folded:
            label = f"{month[:4]}-{month[4:]}"
            path = os.path.join(archive, label + ".md")
            if not os.path.exists(path):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(note_text(f"Workspace archive {label}", now_text(t), "system", ["workspace_archive"],
                                      f"Notes the system wrote in {label} (task outcomes, plans, long-term memory "
                                      "copies), folded into this archive; each section below is one former "
                                      "note.\n\n"))
            with open(path, "a", encoding="utf-8") as f:
                f.write(f"\n## {title}\n- file: {name}\n- created_at: {created}\n- updated_at: {created}\n"
                        f"- source: {source}\n- tags: {', '.join(tags)}\n\n{text}\n")


def memory_item(prefix, t, i, title, text, request, status, tags):
    return {"id": f"{prefix}_{stamp(t)}_{i % 1000000:06d}", "time": now_text(t), "title": title, "text": text,
            "source": "cli", "request": request, "status": status, "tags": tags, "artifacts": [],
            "metadata": {"execution_count": 1, "repair_count": 0}}


def task_record(t, request, answer, planned, rng):
    """A finished task as a request leaves it: its trace (a planned one is longer), now and then a repair."""
    now = now_text(t)
    summaries = [("request", "收到新任務", request, "received"), ("request", "開始分析需求", request, "context"),
                 ("router", "建立 AI 請求", "groq/llama-3.3-70b-versatile", "prompt")]
    if planned:
        summaries += [("logic", "任務已進入 Agent 模式", "mode=agent", "planning"),
                      ("planner", "流程表已完成", "3 step(s)", "planning_done"),
                      ("executor", "可執行動作已就緒", "message", "execution_ready")]
    summaries += [("response", "AI 已產生可執行結果", json.dumps(answer, ensure_ascii=False)[:220], "response_ready"),
                  ("action", "開始執行", "訊息：" + answer["message"][:120], "executing"),
                  ("action", "執行結果", "message / ok / " + answer["message"][:120], "executing"),
                  ("summary", "本輪任務已收斂", "", "completed")]
    trace = [{"time": now, "kind": k, "summary": s, "detail": d, "stage": st, "status": "running"}
             for k, s, d, st in summaries]
    repairs = []
    if rng.random() < 0.1:
        repairs.append({"time": now, "status": "executed", "failures": [{"type": "command", "error": "exit 3"}],
                        "repair_payload": {"type": "command", "command": "ls " + sentence(rng, 3, 6)},
                        "repair_results": [{"type": "command", "ok": True, "result": sentence(rng, 10, 20)}]})
    brief = {"mode": "agent" if planned else "direct", "goal": request, "requested_artifacts": [],
             "tool_candidates": ["message"], "verification_checks": [],
             "memory_hits": {"workspace_count": 4, "long_term_count": 4,
                             "workspace_titles": [sentence(rng, 4, 10) for _ in range(4)],
                             "long_term_titles": [sentence(rng, 4, 10) for _ in range(4)]},
             "reuse_priority": ["reuse active lib_* skills first", "restore archived skills second",
                                "create one new reusable bridge/helper only for real gaps"],
             "logic_overview": [sentence(rng, 8, 16) for _ in range(5)],
             "execution_contract": [sentence(rng, 8, 16) for _ in range(5)]}
    plan_text = "\n".join(f"{k}. {sentence(rng, 5, 10)}" for k in range(1, 4)) if planned else ""
    return {"id": f"task_{int(t * 1000)}", "created_at": now, "updated_at": now, "status": "done",
            "stage": "completed", "source": "cli", "event_type": "cli_chat", "original_request": request,
            "plan": [{"id": f"step_{k}", "title": sentence(rng, 3, 6)} for k in range(1, 4)] if planned else [],
            "plan_text": plan_text, "codex_brief": brief, "verification_checks": [],
            "reflection": {"status": "done", "request": request, "action_types": ["message"],
                           "requested_artifacts": [], "existing_artifacts": [], "lessons": []},
            "created_skills": [], "repairs": repairs, "final_payload": answer, "logic_overview": [], "trace": trace,
            "current_step": "", "cancel_requested": False, "stop_reason": ""}


def context_events(t, request, answer):
    """The events a request adds to the context store."""
    now = now_text(t)
    ev = lambda role, kind, text, extra=None: dict(
        {"time": now, "role": role, "event_type": kind, "text": text[:1200]},
        **({"extra": json.dumps(extra, ensure_ascii=False)[:1200]} if extra is not None else {}))
    reflection = {"status": "done", "request": request, "action_types": ["message"], "requested_artifacts": [],
                  "existing_artifacts": [], "lessons": []}
    return [ev("cli_user", "cli_chat", request),
            ev("system", "task_complexity", "task_mode=direct score=1",
               {"text": request, "score": 1, "use_agent_pipeline": False, "reasons": ["length>=24"], "mode": "direct",
                "direct_payload": None}),
            ev("system", "cli_chat", "ask_ai event=cli_chat provider=groq model=llama-3.3-70b-versatile",
               {"text": request, "source": "cli", "execute": True}),
            ev("assistant", "ai_result", "type=message", answer), ev("assistant", "message", answer["message"]),
            ev("assistant", "codex_reflection", json.dumps(reflection, ensure_ascii=False)[:800], reflection)]


def dump(path, value):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, ensure_ascii=False, indent=2)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--requests", type=int, default=10000)
    ap.add_argument("--data", required=True, help="the assistant_data folder to fill (created)")
    ap.add_argument("--seed", type=int, default=20)
    ap.add_argument("--unfolded", action="store_true",
                    help="keep every note as a file, as versions without the bound on system notes did")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    data = args.data
    os.makedirs(data, exist_ok=True)
    notes = Notes(os.path.join(data, "workspace_memory"))
    if args.unfolded:
        notes.MAX = float("inf")

    end = time.time() - 3600
    start = end - 365 * 86400
    n = max(args.requests, 1)
    episodes, recent = [], []
    for i in range(args.requests):
        t = start + (end - start) * i / n
        request = sentence(rng, 5, 14)
        answer = {"type": "message", "message": sentence(rng, 20, 120)}
        response = reply_text(request, rng)
        outcome = f"request: {request}\nresponse: {response}\nactions: message:ok"
        if i % 4 == 0:
            plan = "\n".join(f"{k}. {sentence(rng, 6, 12)} | no new skill | verify: step output verified"
                             for k in range(1, rng.randint(3, 6)))
            notes.write(t, f"plan_task_{int(t * 1000)}", "agent_planner", ["agent_plan", "cli"], plan, True)
        if i % 20 == 0:
            memo = sentence(rng, 15, 40)
            notes.write(t, memo[:80], "assistant", ["long_memory"], memo, True)
        if i % 100 == 0:
            notes.write(t, "research " + sentence(rng, 2, 5), "assistant", ["research"],
                        "\n".join(sentence(rng, 10, 25) for _ in range(rng.randint(5, 20))), False)
        notes.write(t, request[:120], "cli", ["task_outcome", "cli", "done"], outcome, True)
        if args.requests - i <= 21:
            recent.append((t, request, answer, i % 4 == 0))
        if args.requests - i <= 400:
            episodes.append(memory_item("episode", t, i, request[:120], outcome, request, "done", ["task", "cli", "done"]))

    notes.finish()

    def filler(prefix, count):
        out = []
        for i in range(count):
            t = end - (count - i) * 600
            text = sentence(rng, 60, 120)
            out.append(memory_item(prefix, t, i, text[:80], text, "", "info", [rng.choice(WORDS)]))
        return out

    if args.requests:
        dump(os.path.join(data, "long_term_memory.json"),
             {"profile": {"assistant_name": "DozuDE", "user_preferences": [], "important_facts": []},
              "episodes": episodes, "artifacts": filler("artifact", 400), "lessons": filler("lesson", 400)})
        history = [task_record(t, request, answer, planned, rng) for t, request, answer, planned in recent]
        dump(os.path.join(data, "agent_task_state.json"), {"current": history[-1], "history": history[-20:]})
        events = [e for t, request, answer, _ in recent for e in context_events(t, request, answer)]
        dump(os.path.join(data, "context_memory.json"), {"events": events[-120:]})
        ticket = lambda k, status: {"id": f"00000000-0000-4000-8000-{k:012d}", "created_at": now_text(end),
                                    "updated_at": now_text(end), "request_text": sentence(rng, 5, 14),
                                    "event_type": "cli_chat", "reason": "artifact_gap", "status": status,
                                    "attempts": 4 if status == "failed" else 0, "max_attempts": 4,
                                    "next_run_at": end + 86400, "action_payload": {"type": "command", "command": "true"},
                                    "artifact_paths": ["outputs/report.docx"], "source": "cli", "metadata": {}}
        dump(os.path.join(data, "recovery_queue.json"),
             {"items": [ticket(k, "queued") for k in range(24)], "history": [ticket(100 + k, "failed") for k in range(80)]})
        dump(os.path.join(data, "provider_health.json"),
             {"providers": {}, "history": [{"time": now_text(end), "provider": "groq", "model": "llama-3.3-70b-versatile",
                                            "ok": True, "latency_sec": 0.4, "error": ""} for _ in range(120)]})
        dump(os.path.join(data, "ai_runtime_status.json"),
             {"updated_at": now_text(end), "last_error": {},
              "recent": [{"time": now_text(end), "provider": "groq", "model": "llama-3.3-70b-versatile",
                          "event_type": "cli_chat", "category": "rate_limit", "message": "groq HTTP 429: rate limit",
                          "request_text": sentence(rng, 5, 14), "provider_keys": "* groq: model=llama, keys=1/1"}
                         for _ in range(40)]})


if __name__ == "__main__":
    main()
