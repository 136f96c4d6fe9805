// skill.json, the rules for writing skills (written once from the default below, then left to the user),
// and the texts about skills that ride on every prompt.
#include "skills/skill_rules.hpp"

#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "python/helpers.hpp"
#include "skills/catalog.hpp"
#include "skills/library.hpp"

namespace dz::skills {

namespace {

// The default rules, parsed once by default_skill_spec, written to skill.json only when that file
// is missing, and used in place of the file whenever its content is not a non-empty object. The
// compact prompt form reads only "version", the first six "core_rules", the "required" and "notes"
// keys of up to fourteen "types" entries, and the first eight "scene_catalog" keys; the other
// sections, such as "workflow_patterns" and "complex_task_protocol", reach a model only through
// the full text.
constexpr const char* kDefaultSkillSpec = R"JSON({
  "version": "2.0",
  "name": "home_assistant_runtime_skill",
  "core_rules": [
    "Return valid JSON only.",
    "For simple requests, return one direct action instead of a workflow.",
    "For broad automation requests, complete as much of the end-to-end task as possible in one workflow.",
    "Default complex-task sequence: collect inputs -> validate outputs -> create/edit artifact -> verify saved result -> summarize.",
    "For complex tasks, first produce a clear workflow.plan and keep the original user request visible through the whole run.",
    "If a reusable capability is missing, create or update a persistent lib_* skill before relying on one-off code.",
    "If Python, pip, packages or programs are missing, prepare them with environment, command or python actions and continue.",
    "Generated skills can use the injected helpers: run_action, read_text_file, write_text_file, load_json_file, save_json_file, run_shell, run_shell_session, run_python_session, file_action, computer_action, browser_task_action, download_action, image_search_action, image_generate_action, table_action, office_action, workspace_memory_action, notify_action, mcp_action, environment_action, lib_call, create_skill, inspect_skill, skill_action, restore_skill, list_skill_catalog, skill_runtime_info.",
    "Prefer image_generate, image_search, download, table, office, file and computer before browser.",
    "Prefer run to launch a program, file, folder or URL quickly.",
    "For unsupported apps prefer bridge skills with native scripting first and GUI automation second.",
    "Prefer persistent sessions (session_id/persist) for multi-step shell or Python work.",
    "Prefer browser_task over plain browser for multi-step web work.",
    "Give important workflow steps ids and reuse their results with workflow.named references.",
    "Respect tool permissions and the security policy; choose another allowed tool instead of retrying a blocked one.",
    "File deletion is off by default and deletes go to the quarantine.",
    "Use workspace_memory for durable markdown notes and search it before repeating research.",
    "OpenClaw-style skills are inspected or imported with the skill operations inspect_openclaw and import_openclaw and reused through lib_call.",
    "Without the browser-use service, browser_task still offers session steps over plain web requests: request, extract_forms, submit_form, set_cookie, set_header, fetch, extract_links, extract_tables, save_text.",
    "browser_task can also drive a headless browser for interaction when it is installed.",
    "Shell commands run in bash on Linux; use Linux commands and paths.",
    "Verify every promised artifact with a file exists step before declaring the task done."
  ],
  "complex_task_protocol": {
    "default_phases": [
      "identify the target artifact",
      "collect required resources",
      "validate downloaded files or extracted data",
      "create or edit the requested output",
      "verify the final saved path",
      "summarize or repair only failed steps"
    ]
  },
  "scene_catalog": {
    "image_report_word": ["workflow", "image_search", "office"],
    "web_research_to_table": ["workflow", "browser_task", "table"],
    "product_comparison": ["workflow", "browser_task", "table", "office"],
    "topic_to_ppt": ["workflow", "image_search", "office"],
    "excel_cleanup_chart": ["workflow", "table", "office"],
    "desktop_app_control": ["workflow", "computer", "file"],
    "self_improvement": ["workflow", "skill", "lib_call", "python", "command", "environment"],
    "office_revision": ["workflow", "office", "file"],
    "workspace_research_memory": ["workflow", "browser_task", "workspace_memory", "table"],
    "openclaw_skill_import": ["workflow", "skill", "lib_call"]
  },
  "workflow_patterns": {
    "food_report": {"type": "workflow", "workflow": {"name": "food_report", "steps": [
      {"id": "food_a", "action": {"type": "image_search", "query": "food a", "limit": 4, "download_top": 1, "folder": "outputs"}},
      {"id": "food_b", "action": {"type": "image_search", "query": "food b", "limit": 4, "download_top": 1, "folder": "outputs"}},
      {"id": "report", "action": {"type": "office", "app": "word", "operation": "build_document", "path": "outputs/food_report.docx",
        "sections": [{"heading": "Food A", "image_path": "{{workflow.named.food_a.data.downloaded.0}}"},
                     {"heading": "Food B", "image_path": "{{workflow.named.food_b.data.downloaded.0}}"}]}}]}},
    "research_table": {"type": "workflow", "workflow": {"name": "research_table", "steps": [
      {"id": "research", "action": {"type": "browser_task", "steps": [{"action": "search", "query": "topic"}, {"action": "open_result", "index": 0}, {"action": "fetch"}]}},
      {"id": "table", "action": {"type": "table", "operation": "write", "path": "outputs/research_table.xlsx", "columns": ["item", "note"], "rows": [["topic", "{{workflow.named.research.data.state.title}}"]]}}]}},
    "ppt_from_images": {"type": "workflow", "workflow": {"name": "ppt_from_images", "steps": [
      {"id": "images", "action": {"type": "image_search", "query": "topic", "limit": 6, "download_top": 2, "folder": "outputs"}},
      {"id": "deck", "action": {"type": "office", "app": "powerpoint", "operation": "build_presentation", "path": "outputs/topic_brief.pptx",
        "slides": [{"title": "Topic", "image_path": "{{workflow.named.images.data.downloaded.0}}"}]}}]}},
    "product_comparison": {"type": "workflow", "workflow": {"name": "product_comparison", "steps": [
      {"id": "product_notes", "action": {"type": "browser_task", "steps": [{"action": "search", "query": "product a review"}, {"action": "open_result", "index": 0}, {"action": "fetch"}, {"action": "save_text", "path": "outputs/product_a_notes.txt"}]}},
      {"id": "table", "action": {"type": "table", "operation": "write", "path": "outputs/product_comparison.xlsx", "columns": ["product", "source", "note"], "rows": [["product a", "{{workflow.named.product_notes.data.state.current_url}}", "see notes"]]}},
      {"id": "chart", "action": {"type": "office", "app": "excel", "operation": "add_chart", "path": "outputs/product_comparison.xlsx", "range": "A1:C2", "chart_type": "column"}}]}},
    "excel_cleanup_chart": {"type": "workflow", "workflow": {"name": "excel_cleanup_chart", "steps": [
      {"id": "clean", "action": {"type": "table", "operation": "clean", "path": "outputs/raw_data.csv", "output_path": "outputs/clean_data.xlsx",
        "normalize_headers": true, "strip_strings": true, "drop_empty_rows": true, "dedupe": true}},
      {"id": "chart", "action": {"type": "office", "app": "excel", "operation": "add_chart", "path": "outputs/clean_data.xlsx", "range": "A1:B10", "chart_type": "line"}}]}}
  },
  "types": {
    "message": {"type": "message", "message": "text for the user"},
    "run": {"type": "run", "target": "gedit"},
    "esp": {"type": "esp", "device": "living_light", "pin": 5, "mode": "digital", "value": 1, "pwm": 0},
    "python": {"type": "python", "python_code": "result = 1 + 1",
               "session_example": {"type": "python", "python_code": "x = 1", "session_id": "ops_python", "persist": true}},
    "command": {"type": "command", "command": "ls -la", "cwd": ".", "timeout": 60,
                "session_example": {"type": "command", "command": "pwd", "session_id": "ops_shell", "persist": true}},
    "environment": {"type": "environment", "operation": "install_package", "package": "python-docx"},
    "skill": {"type": "skill", "operation": "create", "name": "vade_doruzi", "module_name": "vade_doruzi",
              "readme": "Reusable helper functions generated by DozuDE.",
              "python_code": "def describe():\n    return {'ok': True, 'module': 'vade_doruzi'}\n",
              "catalog_example": {"type": "skill", "operation": "catalog"},
              "restore_example": {"type": "skill", "operation": "restore", "name": "app_bridge"},
              "verify_example": {"type": "skill", "operation": "verify", "name": "app_bridge", "verify_function": "describe"}},
    "file": {"type": "file", "operation": "read", "path": "assistant_data/tasks.txt"},
    "computer": {"type": "computer", "action": "hotkey", "keys": ["win", "d"]},
    "download": {"type": "download", "url": "https://example.com/cat.jpg", "path": "downloads/cat.jpg"},
    "browser_task": {"type": "browser_task", "steps": [{"action": "search", "query": "topic"}, {"action": "open_result", "index": 0}, {"action": "fetch"}, {"action": "save_text", "path": "outputs/browser_note.txt"}]},
    "image_search": {"type": "image_search", "query": "cat", "limit": 5, "download_top": 1, "folder": "downloads"},
    "image_generate": {"type": "image_generate", "prompt": "a tidy desk", "path": "outputs/generated_desk.png", "width": 1024, "height": 1024},
    "table": {"type": "table", "operation": "write", "path": "outputs/report.csv", "columns": ["name", "score"], "rows": [["a", 1]]},
    "office": {"type": "office", "app": "powerpoint", "operation": "build_presentation", "path": "outputs/report.pptx", "slides": [{"title": "Report"}]},
    "batch": {"type": "batch", "actions": [{"type": "message", "message": "step one"}]},
    "workflow": {"type": "workflow", "workflow": {"name": "example", "plan": ["do", "verify"], "steps": [{"id": "s1", "action": {"type": "message", "message": "hi"}}]}},
    "agent_decision": {"type": "agent_decision", "decision": {"branches": []}}
  }
})JSON";

} // namespace

fs::path skill_spec_file() {
    return base_file("skill.json");
}

Json default_skill_spec() {
    // The function-local static is parsed on the first call only; returning by value gives each
    // caller its own copy to change.
    static const Json spec = Json::parse(kDefaultSkillSpec);
    return spec;
}

void ensure_skill_file() {
    std::error_code ec;
    // An existing file is never touched again, even one the user has emptied; the fallback to the
    // default happens when the file is loaded instead.
    if (fs::exists(skill_spec_file(), ec)) return;
    save_json(skill_spec_file(), default_skill_spec());
}

std::string load_skill_spec_text(bool compact) {
    ensure_skill_file();
    Json spec = load_json(skill_spec_file());
    // A file holding anything but a non-empty object, such as [] or {}, is replaced by the default
    // for this call only; the file on disk stays as it is.
    if (!spec.is_object() || spec.empty()) spec = default_skill_spec();
    // The full form is the whole spec, cut to SKILL_SPEC_CHARS (16000) characters by
    // safe_json_text.
    if (!compact) return safe_json_text(spec, SKILL_SPEC_CHARS);

    Json rules = Json::array();
    // Only the first six rules are kept, each passed through text_form so that a non-text entry
    // still becomes text.
    if (const Json* r = json_get(spec, "core_rules"); r && r->is_array())
        for (std::size_t i = 0; i < r->size() && i < 6; ++i)
            rules.push_back(text_form((*r)[i]));
    Json types = Json::object();
    if (const Json* t = json_get(spec, "types"); t && t->is_object()) {
        std::size_t n = 0;
        // n counts every entry visited, including non-objects that are skipped, so at most
        // fourteen entries are looked at and fewer may appear.
        for (auto it = t->begin(); it != t->end() && n < 14; ++it, ++n) {
            if (!it.value().is_object()) continue;
            const Json* required = json_get(it.value(), "required");
            const Json* notes = json_get(it.value(), "notes");
            Json note = Json::array();
            // Only the first note is kept; without a non-empty notes list the note stays an empty
            // array.
            if (notes && notes->is_array() && !notes->empty()) note = text_form((*notes)[0]);
            // A type without "required" gets an empty list, so an entry such as the default
            // "message", which has neither key, becomes {"required": [], "notes": []}.
            types[it.key()] = Json{{"required", required ? *required : Json::array()}, {"notes", note}};
        }
    }
    Json scenes = Json::array();
    if (const Json* s = json_get(spec, "scene_catalog"); s && s->is_object()) {
        std::size_t n = 0;
        // Only the scene names are kept, not their lists of actions, and at most eight of them.
        for (auto it = s->begin(); it != s->end() && n < 8; ++it, ++n)
            scenes.push_back(it.key());
    }
    // A spec without "version" shows an empty text there.
    Json out{{"version", spec.value("version", Json(""))},
             {"core_rules", rules},
             {"types", types},
             {"scene_catalog", scenes}};
    // The compact summary is cut to 1400 characters, the size the prompt placeholder expects.
    return safe_json_text(out, 1400);
}

std::string get_lib_interfaces_text(bool compact) {
    Tables tables = manifest_tables();
    const Json catalog = build_skill_catalog(*tables);
    // The full form is the catalog plus the manifest under "skills" and, under
    // "skill_runtime_api", the program and data folder paths and every advertised helper name, cut
    // to 18000 characters.
    if (!compact) {
        Json full = catalog;
        full["skills"] = tables->manifest_json();
        full["skill_runtime_api"] = Json{{"base", base_dir().string()},
                                         {"data", data_dir().string()},
                                         {"tools", python::advertised_helper_names()}};
        return safe_json_text(full, 18000);
    }
    // When at least one entry is usable, unusable ones are left out; when none is, the first eight
    // are listed anyway. Example: entries A (unusable), B (usable), C (unusable) list only B,
    // while A and B both unusable list A and B.
    bool any_usable = false;
    for (const auto& e : tables->meta)
        any_usable = any_usable || is_skill_meta_usable(e);
    Json active = Json::array();
    for (const auto& e : tables->meta) {
        if (active.size() >= 8) break;
        if (any_usable && !is_skill_meta_usable(e)) continue;
        Json exports = Json::array();
        // Each listed skill shows at most six of its exports.
        for (std::size_t i = 0; i < e.exports.size() && i < 6; ++i)
            exports.push_back(e.exports[i]);
        // The module alias is the folder name itself.
        active.push_back(Json{{"folder", e.folder}, {"module_alias", e.folder}, {"exports", exports}});
    }
    // Reads the catalog list under `key` and keeps the "folder" field of its first eight items; a
    // missing or non-list key gives an empty list.
    auto folders = [&](const char* key) {
        Json out = Json::array();
        if (const Json* list = json_get(catalog, key); list && list->is_array())
            for (std::size_t i = 0; i < list->size() && i < 8; ++i)
                out.push_back(json_str((*list)[i], "folder"));
        return out;
    };
    Json tools = Json::array();
    // At most sixteen helper names, in the order advertised_helper_names gives them.
    const auto& names = python::advertised_helper_names();
    for (std::size_t i = 0; i < names.size() && i < 16; ++i)
        tools.push_back(names[i]);
    Json out{{"active_skills", active},
             {"historical_skills", folders("historical_skills")},
             {"archived_skills", folders("archived_skills")},
             {"skill_runtime_api", Json{{"tools", tools}}}};
    // The compact summary is cut to 950 characters.
    return safe_json_text(out, 950);
}

} // namespace dz::skills
