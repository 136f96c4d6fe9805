// The skill operations other than create/update: restore, the doctor, the full runtime bootstrap and
// the `skill` action itself.
#include "skills/operations.hpp"

#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "skills/action_bridge.hpp"
#include "skills/catalog.hpp"
#include "skills/create.hpp"
#include "skills/discovery.hpp"
#include "skills/library.hpp"
#include "skills/names.hpp"
#include "skills/openclaw.hpp"
#include "skills/safe_copy.hpp"

#include <set>
#include <stdexcept>

namespace dz::skills {

namespace {

// Tries the keys in order and returns the trimmed text of the first one that is present, not null
// and not blank. Non-string values are turned into text with text_form first, so a number 7 under
// "name" yields "7". An empty string means no key qualified, and callers read it as "not given".
std::string first_text(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json* v = json_get(obj, key);
        if (!v || v->is_null()) continue;
        std::string t = v->is_string() ? v->get<std::string>() : text_form(*v);
        if (!trim(t).empty()) return trim(t);
    }
    return "";
}

// A missing or null key yields the caller's fallback. Any other value is read by
// security::switch_value, so a request can turn a per-operation default either on or off.
bool flag(const Json& obj, const char* key, bool fallback) {
    const Json* v = json_get(obj, key);
    if (!v || v->is_null()) return fallback;
    return security::switch_value(*v);
}

// Finds a manifest entry by exact folder name with a linear scan, returning nullptr when the
// folder is not loaded. The pointer points into the tables `t`, so it is only usable while that
// Tables value is alive.
const ManifestEntry* entry_of(const LibTables& t, const std::string& folder) {
    for (const auto& e : t.meta)
        if (e.folder == folder) return &e;
    return nullptr;
}

// Returns the export names as a JSON array, or an empty array for a null entry, so callers need no
// null check.
Json exports_json(const ManifestEntry* e) {
    Json out = Json::array();
    if (e)
        for (const auto& n : e->exports)
            out.push_back(n);
    return out;
}

// Keeps an object result unchanged and puts any other result, shortened to 500 characters, under
// "output". This way the python and computer smoke steps always report an object.
Json wrapped(const OpResult& r) {
    if (r.result.is_object()) return r.result;
    return Json{{"output", short_text(r.result, 500)}};
}

Json step(const char* name, const OpResult& r, bool wrap = false) {
    return Json{{"name", name}, {"ok", r.ok}, {"result", wrap ? wrapped(r) : r.result}};
}

// These operation names go to create_or_update_skill together with the op itself. The set is built
// once, on first use.
const std::set<std::string>& create_operations() {
    static const std::set<std::string> ops = {"create", "create_skill", "create_lib",
                                              "update", "update_skill", "update_lib",
                                              "upsert", "write",        "scaffold"};
    return ops;
}

bool is_one_of(const std::string& op, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (op == n) return true;
    return false;
}

// The folder and module names are both normalised. A non-blank module_name in the request replaces
// `name` as the module source. When several archive entries share the folder, `archived` keeps the
// last one, and it stays an empty object when none match. The readme and source are cut to 2000
// and 4000 characters.
Json inspect_folder(const std::string& name, const Json& request) {
    const std::string folder = normalize_lib_folder_name(name);
    const std::string module_given = first_text(request, {"module_name"});
    const std::string module = normalize_module_name(module_given.empty() ? name : module_given);
    const fs::path dir = base_dir() / folder;
    fs::path py = dir / (module + ".py");
    std::error_code ec;
    // A folder whose module file is named otherwise still shows its source.
    if (!fs::is_regular_file(fs::symlink_status(py, ec)))
        if (auto found = module_file_of(dir)) py = *found;
    Json archived = Json::object();
    for (const auto& a : discover_archived_skill_entries(false))
        if (json_str(a, "folder") == folder) archived = a;
    return Json{{"folder", folder},
                {"module", module},
                {"readme", short_text(read_text_lenient(dir / "read.txt"), 2000)},
                {"source", short_text(read_text_lenient(py), 4000)},
                {"archived", archived},
                {"repo", collect_skill_repo_entry(folder)}};
}

// Refreshes the libraries first, so a skill written just before is found. The function is chosen
// in this order: an explicit verify_function, then an export named exactly "describe", then the
// first export. For example, exports ["list_items", "describe"] pick describe. Non-array args and
// non-object kwargs are replaced by empty ones.
OpResult verify_skill(const std::string& name, const Json& request) {
    const std::string folder = normalize_lib_folder_name(name);
    Tables t = refresh_external_libs();
    const ManifestEntry* e = entry_of(*t, folder);
    if (!e) return OpResult::failure("skill not found: " + folder);
    std::string function = first_text(request, {"verify_function"});
    if (function.empty())
        for (const auto& n : e->exports)
            if (n == "describe") function = n;
    if (function.empty() && !e->exports.empty()) function = e->exports.front();
    if (function.empty())
        return OpResult::failure(
            Json{{"folder", folder}, {"message", "no callable exports found for verify"}});
    const Json* args = json_get(request, "args");
    const Json* kwargs = json_get(request, "kwargs");
    OpResult r = execute_lib_call(folder, function, args && args->is_array() ? *args : Json::array(),
                                  kwargs && kwargs->is_object() ? *kwargs : Json::object());
    // The outer ok copies the call's ok, so a verify whose function fails is itself a failure, and
    // it still reports which function ran.
    return OpResult{
        r.ok, Json{{"folder", folder}, {"verify_function", function}, {"ok", r.ok}, {"result", r.result}}};
}

// The policy check comes before any file is touched. Only std::runtime_error from the import
// becomes a failure result; other exceptions propagate. After a good import, the new folder is
// snapshotted into the repo, and the libraries are refreshed with the same `true` argument the
// refresh operation uses, so the returned catalog already lists the skill.
OpResult import_openclaw_operation(const Json& request) {
    if (!security::is_openclaw_import_allowed())
        return OpResult::failure("openclaw skill import blocked by policy");
    const std::string path = first_text(request, {"path", "source_path"});
    if (path.empty()) return OpResult::failure("path required for import_openclaw");
    Json record;
    try {
        record = import_openclaw_skill_into(path, base_dir(), openclaw_skills_dir());
    } catch (const std::runtime_error& e) {
        return OpResult::failure(std::string(e.what()));
    }
    const std::string folder = json_str(record, "lib_folder");
    record["repo_path"] = snapshot_skill_folder(folder).string();
    Tables t = refresh_external_libs(true);
    record["catalog"] = build_skill_catalog(*t);
    return OpResult::success(record);
}

} // namespace

// If the working folder already exists as a directory (a symlink is not followed), nothing is
// copied. The result is then a success with restored false, the current exports and any load
// error.
OpResult restore_skill_from_archive(std::string_view name) {
    const std::string folder = normalize_lib_folder_name(name);
    const fs::path working = base_dir() / folder;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(working, ec))) {
        Tables t = refresh_external_libs();
        const ManifestEntry* e = entry_of(*t, folder);
        return OpResult::success(Json{{"folder", folder},
                                      {"message", "skill already active: " + folder},
                                      {"restored", false},
                                      {"exports", exports_json(e)},
                                      {"load_error", e ? e->load_error : ""}});
    }
    const std::string given(trim(name));
    // The folder without its leading LIB_PREFIX, so archive aliases recorded without the prefix
    // still match.
    const std::string short_name = folder.substr(LIB_PREFIX.size());
    const Json archived = discover_archived_skill_entries(true);
    const Json* target = nullptr;
    // Each archive is checked on folder, module_alias and file_alias against the normalised
    // folder, the short name or the trimmed given name. The first archive that matches is used.
    for (const auto& a : archived) {
        for (const char* key : {"folder", "module_alias", "file_alias"}) {
            const std::string v = json_str(a, key);
            if (v == folder || v == short_name || v == given) target = &a;
        }
        if (target) break;
    }
    if (!target) return OpResult::failure("archived skill not found: " + folder);
    const std::string archive_path = json_str(*target, "archive_path");
    CopyReport copied = copy_folder_safely(archive_path, working);
    if (!copied.ok) return OpResult::failure("restore failed: " + copied.error);
    // After the copy, a folder missing from the refreshed manifest counts as the load error "skill
    // folder not loaded".
    Tables t = refresh_external_libs(true);
    const ManifestEntry* e = entry_of(*t, folder);
    const std::string load_error = e ? e->load_error : "skill folder not loaded";
    // The restore is written to the self-improvement log even when loading failed. The module
    // falls back to the archive's file_alias when no entry loaded.
    record_self_improvement(Json{{"operation", "restore"},
                                 {"folder", folder},
                                 {"module", e ? e->file_alias : json_str(*target, "file_alias")},
                                 {"exports", exports_json(e)},
                                 {"load_error", load_error},
                                 {"archive_path", archive_path}});
    Json result{{"folder", folder},
                {"archive_path", archive_path},
                {"restored", true},
                {"exports", exports_json(e)},
                {"load_error", load_error}};
    // Repo entry fields are merged in last, so a repo key with the same name as a field above
    // replaces it.
    const Json repo = collect_skill_repo_entry(folder);
    for (auto it = repo.begin(); it != repo.end(); ++it)
        result[it.key()] = it.value();
    // A restore whose copy loads badly is reported as a failure, but its result still carries
    // every field above.
    if (!load_error.empty()) {
        result["message"] = "restored but load failed: " + load_error;
        return OpResult::failure(result);
    }
    result["message"] = "skill restored: " + folder;
    return OpResult::success(result);
}

// Builds one row per loaded skill. A skill with a load error counts as failed; with auto_fix, a
// restore attempt is attached to its row, but the row still counts as failed.
OpResult run_skill_runtime_doctor(bool auto_fix, bool include_historical) {
    Tables t = refresh_external_libs();
    const Json catalog = build_skill_catalog(*t);
    Json rows = Json::array();
    int ok_count = 0, failed = 0, skipped = 0;
    for (const auto& e : t->meta) {
        Json row{{"skill", e.folder}, {"status", ""}, {"probe_function", ""}, {"message", ""}};
        if (!e.load_error.empty()) {
            row["status"] = "load_error";
            row["message"] = e.load_error;
            if (auto_fix) {
                OpResult fix = restore_skill_from_archive(e.folder);
                row["auto_fix"] = Json{{"ok", fix.ok}, {"result", fix.result}};
            }
            ++failed;
        } else {
            std::string probe;
            // The safe-export list is walked in its own order, so that order sets the priority.
            // The probe is the first skill export whose lowercase form equals a safe name, and it
            // is called with its original spelling and no arguments.
            for (const auto& safe : skill_doctor_safe_exports()) {
                for (const auto& n : e.exports)
                    if (to_lower(n) == safe) {
                        probe = n;
                        break;
                    }
                if (!probe.empty()) break;
            }
            // Skipped skills count neither as ok nor as failed, so they never lower the overall
            // ok.
            if (probe.empty()) {
                row["status"] = "skipped";
                row["message"] = "no safe probe export (describe/status/list_*)";
                ++skipped;
            } else {
                OpResult r = execute_lib_call(e.folder, probe, Json::array(), Json::object());
                row["status"] = r.ok ? "ok" : "probe_failed";
                row["probe_function"] = probe;
                row["message"] = short_text(r.result, 360);
                row["ok"] = r.ok;
                r.ok ? ++ok_count : ++failed;
            }
        }
        rows.push_back(std::move(row));
    }
    // Historical problems come only from the catalog's historical_skills, and only when asked for.
    // They are reported but never counted in `failed`.
    Json historical_issues = Json::array();
    if (include_historical)
        if (const Json* hist = json_get(catalog, "historical_skills"); hist && hist->is_array())
            for (const auto& h : *hist)
                if (!json_str(h, "load_error").empty())
                    historical_issues.push_back(Json{{"skill", json_str(h, "folder")},
                                                     {"status", "historical_load_error"},
                                                     {"message", json_str(h, "load_error")}});
    const Json environment_request{{"operation", "status"},
                                   {"modules", Json::array({"PyQt5", "pyautogui", "pandas", "docx", "pptx"})},
                                   {"programs", Json::array({"python3", "git", "apt-get"})}};
    // The final `true` passed to the two command runs is the same third argument the helper
    // bridges in register.cpp call `details`.
    OpResult environment = run_registered_action("environment", environment_request);
    OpResult python_command =
        run_registered_action("command", Json{{"command", "python3 --version"}, {"timeout", 20}}, true);
    OpResult pip_command = run_registered_action(
        "command", Json{{"command", "python3 -m pip --version"}, {"timeout", 20}}, true);
    // Overall ok needs zero failed skills plus ok results from the environment status and both
    // version commands.
    bool all_ok = failed == 0 && environment.ok && python_command.ok && pip_command.ok;
    Json report{{"ok", all_ok},
                {"summary", Json{{"active_total", t->meta.size()},
                                 {"ok", ok_count},
                                 {"failed", failed},
                                 {"skipped", skipped},
                                 {"historical_issues", historical_issues.size()}}},
                {"skills", rows},
                {"historical_issues", historical_issues},
                {"capabilities",
                 Json{{"python_command", Json{{"ok", python_command.ok}, {"result", python_command.result}}},
                      {"pip_command", Json{{"ok", pip_command.ok}, {"result", pip_command.result}}},
                      {"environment_status", Json{{"ok", environment.ok}, {"result", environment.result}}}}}};
    return OpResult{all_ok, report};
}

// Runs the five steps in a fixed order and records every one, even after a failure; the doctor
// here always includes historical skills. The computer smoke step is left out of all_ok but
// counted in the summary. For example, if only that step fails, the result is ok true with summary
// ok 4 and failed 1.
OpResult run_full_runtime_bootstrap(bool auto_fix) {
    Json steps = Json::array();
    OpResult doctor = run_skill_runtime_doctor(auto_fix, true);
    steps.push_back(step("skill_doctor", doctor));
    OpResult environment = run_registered_action(
        "environment", Json{{"operation", "doctor"}, {"repair", auto_fix}, {"install_browser", false}});
    steps.push_back(step("environment_doctor", environment));
    OpResult command =
        run_registered_action("command", Json{{"command", "python3 --version"}, {"timeout", 25}}, true);
    steps.push_back(step("command_smoke", command));
    OpResult python = run_registered_action(
        "python", Json{{"python_code", "result = {\"ok\": True, \"message\": \"python runtime ok\"}"}});
    steps.push_back(step("python_smoke", python, true));
    OpResult computer = run_registered_action("computer", Json{{"action", "position"}});
    steps.push_back(step("computer_control_smoke", computer, true));
    int ok = 0;
    for (const auto& s : steps)
        ok += json_bool(s, "ok") ? 1 : 0;
    const bool all_ok = doctor.ok && environment.ok && command.ok && python.ok;
    return OpResult{
        all_ok, Json{{"ok", all_ok},
                     {"auto_fix", auto_fix},
                     {"steps", steps},
                     {"summary", Json{{"total", steps.size()}, {"ok", ok}, {"failed", steps.size() - ok}}}}};
}

OpResult inspect_lib_skill(std::string_view name) {
    // An empty request means the module name is derived from `name` alone.
    return OpResult::success(inspect_folder(std::string(name), Json::object()));
}

OpResult execute_skill_runtime(const Json& skill_action) {
    // A non-object action is treated as empty, so it falls through to "list".
    const Json request = skill_action.is_object() ? skill_action : Json::object();
    // The operation is read from operation, op or action, in that order, and lowercased, so "LIST"
    // and "list" behave alike.
    std::string op = to_lower(first_text(request, {"operation", "op", "action"}));
    if (op.empty()) op = "list";
    const std::string name = first_text(request, {"name", "skill_name", "lib_name", "module"});

    // The op groups are tested in this order; an op matching none of them fails with its own name
    // in the message. list and status read the current manifest tables, while refresh and reload
    // force a refresh and add a message.
    if (is_one_of(op, {"list", "ls", "status", "refresh", "reload"})) {
        const bool reload = op == "refresh" || op == "reload";
        Tables t = reload ? refresh_external_libs(true) : manifest_tables();
        Json manifest = t->manifest_json();
        Json out{{"skills", manifest}, {"count", manifest.size()}, {"catalog", build_skill_catalog(*t)}};
        if (reload) out["message"] = "libs refreshed";
        return OpResult::success(out);
    }
    if (is_one_of(op, {"catalog", "registry", "list_all"})) return OpResult::success(list_skill_catalog());
    // repair and repair_all turn auto_fix on by default, the other doctor names leave it off, and
    // the request's auto_fix overrides either. include_historical defaults to off.
    if (is_one_of(op, {"doctor", "health", "health_check", "audit", "repair_all", "repair"}))
        return run_skill_runtime_doctor(flag(request, "auto_fix", op == "repair_all" || op == "repair"),
                                        flag(request, "include_historical", false));
    if (is_one_of(op, {"bootstrap", "bootstrap_all", "full_bootstrap", "full_repair", "runtime_bootstrap"}))
        return run_full_runtime_bootstrap(flag(request, "auto_fix", true));
    if (is_one_of(op, {"restore", "restore_archive", "restore_skill"})) {
        if (name.empty()) return OpResult::failure("skill name required for restore");
        return restore_skill_from_archive(name);
    }
    if (is_one_of(op, {"inspect_openclaw", "inspect_openclaw_skill"})) {
        const std::string path = first_text(request, {"path", "source_path"});
        if (path.empty()) return OpResult::failure("path required for inspect_openclaw");
        // The path must resolve to an existing source before inspection. Inspection errors thrown
        // as std::runtime_error become failure results.
        PathResult found = resolve_existing_source_path(Json(path));
        if (!found) return OpResult::failure(found.error);
        try {
            return OpResult::success(inspect_openclaw_skill(found.path));
        } catch (const std::runtime_error& e) {
            return OpResult::failure(std::string(e.what()));
        }
    }
    if (is_one_of(op, {"import_openclaw", "import_openclaw_skill"}))
        return import_openclaw_operation(request);
    if (is_one_of(op, {"verify", "validate"})) {
        if (name.empty()) return OpResult::failure("skill name required for verify");
        return verify_skill(name, request);
    }
    // Unlike restore and verify, these ops do not reject an empty name here; it is passed on to
    // normalisation.
    if (is_one_of(op, {"read", "show", "inspect"})) return OpResult::success(inspect_folder(name, request));
    if (create_operations().count(op)) return create_or_update_skill(request, op);
    return OpResult::failure("unsupported skill operation: " + op);
}

} // namespace dz::skills
