/*
 * Builds Python scripts as source strings for the skill runtime; each one ends by assigning its
 * output to `result`. The scripts call runtime helpers such as skill_runtime_info,
 * write_text_file, read_text_file, load_json_file and list_skill_catalog, none of which they
 * define themselves. File paths are inserted as quoted literals by `literal`. Literal Python
 * braces are doubled wherever the script text is the fmt format string. memory_slides and
 * operations_data put MEMORY_READER in front of their own text, because they use its _data_dir,
 * _short, _load_data_json and _memory_items.
 */
#include "agent/local/fallback_scripts.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

namespace dz::agent::fallback_scripts {

namespace {

// The JSON serializer escapes quotes and backslashes, so a path like C:\out\a.md is inserted as
// "C:\\out\\a.md", which Python reads back as the same path.
std::string literal(std::string_view text) {
    return Json(text).dump();
}

// The shortening of the runtime's text rules, and the long-term memory's items newest first over its
// three lists (episodes, artifacts, lessons), as the memory's own "recent" listing orders them.
constexpr std::string_view MEMORY_READER = R"py(import json as _json
_data_dir = skill_runtime_info()["data"]


def _short(text, limit):
    text = str(text)
    return text if len(text) <= limit else text[:limit] + "...(truncated)"


def _load_data_json(name, default):
    try:
        value = load_json_file(_data_dir + "/" + name)
    except Exception:
        return default
    return value if isinstance(value, type(default)) else default


def _memory_items(limit):
    store = _load_data_json("long_term_memory.json", {})
    items = []
    for key in ("episodes", "artifacts", "lessons"):
        listed = store.get(key)
        if isinstance(listed, list):
            items.extend(item for item in listed if isinstance(item, dict))
    items.sort(key=lambda item: str(item.get("time", "")), reverse=True)
    return items[:limit]
)py";

} // namespace

// Each version comes from the installed package metadata, and "unknown" is used when a package is
// missing. The table rows are fixed text. output_path is whatever write_text_file returns.
std::string requests_httpx_comparison(std::string_view md_path) {
    return fmt::format(R"py(import importlib.metadata as _metadata


def _version(name):
    try:
        return _metadata.version(name)
    except Exception:
        return "unknown"


_lines = [
    "# requests vs httpx",
    "",
    "- requests version: " + _version("requests"),
    "- httpx version: " + _version("httpx"),
    "",
    "| Topic | requests | httpx |",
    "|---|---|---|",
    "| Sync HTTP | yes | yes |",
    "| Async support | limited | yes |",
    "| HTTP/2 | plugin/adapter | built-in support |",
    "",
]
result = {{"ok": True, "output_path": write_text_file({}, "\n".join(_lines))}}
)py",
                       literal(md_path));
}

// Walks the data folder recursively for names ending in .json, ignoring case, and skips files
// whose size cannot be read. Paths are made relative to the folder's parent with forward slashes:
// for a data folder "/x/data/", the file /x/data/a/b.json is listed as "data/a/b.json". The rows
// are sorted, and the CSV text starts with a byte-order mark.
std::string json_inventory(std::string_view csv_path, std::string_view md_path) {
    return fmt::format(R"py(import csv as _csv
import io as _io
import os as _os

_data_dir = skill_runtime_info()["data"]
_parent = _os.path.dirname(_data_dir.rstrip("/"))
_rows = []
for _folder, _subfolders, _files in _os.walk(_data_dir):
    for _name in _files:
        if not _name.lower().endswith(".json"):
            continue
        _full = _os.path.join(_folder, _name)
        try:
            _size = _os.path.getsize(_full)
        except OSError:
            continue
        _rows.append((_os.path.relpath(_full, _parent).replace(_os.sep, "/"), _size))
_rows.sort()
_buffer = _io.StringIO()
_writer = _csv.writer(_buffer, lineterminator="\n")
_writer.writerow(["file", "bytes"])
_writer.writerows(_rows)
_csv_saved = write_text_file({}, "\ufeff" + _buffer.getvalue())
_md = ["# JSON Inventory", "", "| file | bytes |", "|---|---:|"]
_md += ["| %s | %d |" % (_file, _size) for _file, _size in _rows]
_md_saved = write_text_file({}, "\n".join(_md) + "\n")
result = {{"ok": True, "csv_path": _csv_saved, "md_path": _md_saved, "count": len(_rows)}}
)py",
                       literal(csv_path), literal(md_path));
}

// Writes three sections in a fixed order, with up to 20 entries each and up to 6 exports per
// entry. Non-dict entries are skipped and not counted, and a non-dict catalog leaves only the
// headings and a count of 0.
std::string skill_digest(std::string_view md_path) {
    return fmt::format(R"py(_catalog = list_skill_catalog()
if not isinstance(_catalog, dict):
    _catalog = {{}}
_lines = ["# Skill Digest", ""]
_count = 0
for _section in ("active_skills", "historical_skills", "archived_skills"):
    _lines.append("## " + _section)
    _entries = _catalog.get(_section)
    for _entry in (_entries if isinstance(_entries, list) else [])[:20]:
        if not isinstance(_entry, dict):
            continue
        _exports = _entry.get("exports")
        _exports = [str(_name) for _name in _exports][:6] if isinstance(_exports, list) else []
        _lines.append("- %s :: %s" % (_entry.get("folder", ""), ", ".join(_exports)))
        _count += 1
    _lines.append("")
_path = write_text_file({}, "\n".join(_lines))
result = {{"ok": True, "path": _path, "count": _count}}
)py",
                       literal(md_path));
}

// The flag is written into the script as Python True or False and picks the branch there.
// Workspace mode uses the first 6 .md notes by name, reading the first 800 characters and keeping
// 5 non-blank lines. Memory mode uses the 6 newest items, each cut to 120 characters. If neither
// source yields anything, a single "No notes" slide is returned.
std::string memory_slides(bool from_workspace) {
    return fmt::format(R"py({}
import os as _os

_slides = []
if {}:
    _notes_dir = _os.path.join(_data_dir, "workspace_memory")
    try:
        _names = sorted(_name for _name in _os.listdir(_notes_dir) if _name.lower().endswith(".md"))
    except OSError:
        _names = []
    for _name in _names[:6]:
        try:
            _text = read_text_file(_os.path.join(_notes_dir, _name))
        except Exception:
            continue
        _lines = [_line.strip() for _line in _text[:800].splitlines() if _line.strip()]
        _slides.append({{"title": _name, "bullets": _lines[:5]}})
else:
    for _item in _memory_items(6):
        _slides.append({{"title": str(_item.get("title") or "Memory"),
                        "bullets": [_short(_item.get("text", ""), 120)]}})
if not _slides:
    _slides = [{{"title": "No notes", "bullets": ["No workspace or memory notes were available."]}}]
result = {{"slides": _slides}}
)py",
                       MEMORY_READER, from_workspace ? "True" : "False");
}

std::string operations_data() {
    // This text is passed as a format argument, not used as the format string, so its Python
    // braces stay single.
    constexpr std::string_view body = R"py(
_devices = _load_data_json("esp_devices.json", {})
_device_rows = []
for _name, _device in _devices.items():
    if isinstance(_device, dict):
        _device_rows.append([str(_device.get("name") or _name), str(_device.get("ip", "")),
                             _device.get("pin", 5), str(_device.get("control_path") or "/control")])
_inbox = _load_data_json("esp_inbox.json", {})
_events = _inbox.get("events") if isinstance(_inbox.get("events"), list) else []
_events = _events[-8:]
_memory = _memory_items(6)
_event_lines = [_short(_json.dumps(_event, ensure_ascii=False), 120) for _event in _events[:5]]
_memory_lines = [_short(_item.get("text", ""), 120) for _item in _memory[:5]]
_slides = [
    {"layout": "hero", "theme": "vivi", "title": "ESP and Memory Overview",
     "subtitle": "Auto-generated operations brief",
     "bullets": ["Summarizes ESP devices, inbox events, and long-term memory.", "Useful for daily ops review."],
     "stats": [{"label": "Devices", "value": str(len(_device_rows))},
               {"label": "Events", "value": str(len(_events))},
               {"label": "Memory", "value": str(len(_memory))}]},
    {"theme": "glass", "title": "Recent ESP Events", "bullets": _event_lines or ["No recent ESP events"]},
    {"theme": "sunset", "title": "Long-Term Memory Highlights",
     "bullets": _memory_lines or ["No memory highlights available"]},
]
result = {"device_rows": _device_rows, "events": _events, "memory_items": _memory, "slides": _slides}
)py";
    // MEMORY_READER comes first so the body can use its helpers and _data_dir.
    return fmt::format("{}{}", MEMORY_READER, body);
}

} // namespace dz::agent::fallback_scripts
