"""Bridge to desktop programs without a scripting interface: launch a program, wait for its window and
run computer actions on it, through the agent's computer control."""


def describe():
    return {
        "ok": True,
        "module": "app_bridge",
        "functions": ["bridge_task", "desktop_status"],
        "usage": 'bridge_task(target="gedit", window_title="gedit", wait_seconds=1.5, '
                 'actions=[{"type": "computer", "action": "type", "text": "hello"}])',
    }


def desktop_status():
    ok, detail = computer_action({"action": "list_windows", "limit": 1})
    return {"ok": bool(ok), "available": bool(ok), "detail": detail}


def _run_step(step, window_title):
    payload = dict(step) if isinstance(step, dict) else {"action": str(step)}
    kind = str(payload.pop("type", "computer") or "computer").strip().lower()
    if kind == "computer":
        if window_title and "focus_title" not in payload:
            payload["focus_title"] = window_title
        return computer_action(payload)
    if kind == "run":
        return run_action(payload)
    return False, "unsupported bridge step type: " + kind


def bridge_task(target="", window_title="", wait_seconds=1.5, actions=None, timeout=20):
    target = str(target or "").strip()
    window_title = str(window_title or "").strip()
    if not target and not window_title:
        raise ValueError("target or window_title required")
    ready, detail = computer_action({"action": "list_windows", "limit": 1})
    if not ready:
        raise RuntimeError("desktop control not available: %s" % (detail,))
    steps = []
    if target:
        ok, opened = computer_action({"action": "open_and_wait", "target": target, "window_title": window_title,
                                      "wait_seconds": wait_seconds, "timeout": timeout, "focus": True})
        steps.append({"step": "open", "ok": bool(ok), "result": opened})
        if not ok:
            raise RuntimeError("launch failed: %s" % (opened,))
    elif window_title:
        ok, found = computer_action({"action": "wait_for_window", "title": window_title, "timeout": timeout,
                                     "focus": True})
        steps.append({"step": "wait", "ok": bool(ok), "result": found})
        if not ok:
            raise RuntimeError("window not found: %s" % (found,))
    for index, step in enumerate(actions or []):
        ok, result = _run_step(step, window_title)
        steps.append({"step": "action_%d" % (index + 1), "ok": bool(ok), "result": result})
        if not ok:
            raise RuntimeError("step %d failed: %s" % (index + 1, result))
    return {"ok": True, "target": target, "window_title": window_title, "steps": steps}
