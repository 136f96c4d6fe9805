/*
 * Connects the skill capability to the action dispatcher and the embedded Python runtime: two
 * action handlers (`lib_call` and `skill`), file read/write helpers, bridge helpers that run other
 * actions, skill-management helpers, snapshot and dashboard sections, and a hook that runs before
 * each Python run. Most skill helpers build or forward a request to execute_skill_runtime or the
 * library functions, so Python code and dispatched actions share one routing of operations. Each
 * helper is registered under a tool switch. Skill helpers take theirs from the policy's helper
 * mapping, falling back to "skill". The file helpers use "file", and each bridge uses its action
 * type.
 */
#include "skills/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "python/helpers.hpp"
#include "python/modules.hpp"
#include "security/policy.hpp"
#include "security/tool_switch.hpp"
#include "skills/action_bridge.hpp"
#include "skills/catalog.hpp"
#include "skills/create.hpp"
#include "skills/library.hpp"
#include "skills/openclaw.hpp"
#include "skills/operations.hpp"
#include "tasks/snapshot_registry.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace dz::skills {

namespace {

// Reads an argument by name or position. Null gives an empty string, and non-strings are turned
// into text with text_form.
std::string text_arg(const python::HelperCall& c, std::string_view name, std::size_t pos) {
    const Json& v = c.arg(name, pos);
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : text_form(v);
}

// A non-object argument, such as a list passed as the payload, becomes an empty object.
Json object_arg(const python::HelperCall& c, std::string_view name, std::size_t pos) {
    const Json& v = c.arg(name, pos);
    return v.is_object() ? v : Json::object();
}

// Returns the first non-blank value of lib, library or module, trimmed, or an empty string when
// none is set.
std::string lib_name_of(const Json& payload) {
    for (const char* key : {"lib", "library", "module"}) {
        std::string v = trim(json_str(payload, key));
        if (!v.empty()) return v;
    }
    return "";
}

// The switch a runtime helper falls under; "skill" for the ones the policy does not name.
python::ToolSwitch helper_switch(const std::string& name) {
    std::string tool = security::tool_for_runtime_helper(name);
    return security::tool_switch(tool.empty() ? "skill" : std::move(tool));
}

// Registers a helper whose function returns an OpResult, under the helper's own tool switch.
void register_skill(const std::string& name, python::PairHelper fn) {
    python::register_helper(name, std::move(fn), helper_switch(name));
}

// Registers a helper whose function returns a plain Json value, under the same switch rule.
void register_skill_value(const std::string& name, python::ValueHelper fn) {
    python::register_value_helper(name, std::move(fn), helper_switch(name));
}

// read_text_file and write_text_file stay inside the program folder and the work root.
std::filesystem::path safe_path_or_throw(const Json& value) {
    // A path that does not resolve becomes a std::runtime_error carrying the resolver's message.
    PathResult r = resolve_safe_path(value);
    if (!r) throw std::runtime_error(r.error);
    return r.path;
}

void register_file_helpers() {
    python::register_value_helper(
        "read_text_file",
        [](const python::HelperCall& c) {
            const auto path = safe_path_or_throw(c.arg("path", 0));
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec))
                throw std::runtime_error("file not found: " + path.string());
            std::ifstream in(path, std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            std::string bytes = ss.str();
            // Removes a leading UTF-8 byte order mark (three bytes) before the text is cleaned
            // with sanitize_utf8.
            if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
            return Json(sanitize_utf8(bytes));
        },
        security::tool_switch("file"));
    python::register_value_helper(
        "write_text_file",
        [](const python::HelperCall& c) {
            const auto path = safe_path_or_throw(c.arg("path", 0));
            const Json& text = c.arg("text", 1);
            std::error_code ec;
            // Errors from creating the parent folder are ignored here; they show up instead as the
            // stream failure checked below.
            std::filesystem::create_directories(path.parent_path(), ec);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // Non-string text is written in its text_form, so a number or an object can be saved
            // too.
            const std::string body = text.is_string() ? text.get<std::string>() : text_form(text);
            out << body;
            // Flushing before the check makes buffered write errors visible, so the written path
            // is returned only after a successful write.
            out.flush();
            if (!out) throw std::runtime_error("cannot write " + path.string());
            return Json(path.string());
        },
        security::tool_switch("file"));
}

// The helpers that run another capability's action; an owner module that registered its own keeps it.
void register_action_helpers() {
    // `details` is passed through as run_registered_action's third argument; only the file, table,
    // office and workspace_memory bridges set it.
    struct Bridge {
        const char* helper;
        const char* type;
        bool details;
    };
    static const Bridge bridges[] = {
        {"run_action", "run", false},
        {"file_action", "file", true},
        {"computer_action", "computer", false},
        {"browser_task_action", "browser_task", false},
        {"download_action", "download", false},
        {"image_search_action", "image_search", false},
        {"image_generate_action", "image_generate", false},
        {"table_action", "table", true},
        {"office_action", "office", true},
        {"workspace_memory_action", "workspace_memory", true},
        {"notify_action", "notify", false},
        {"mcp_action", "mcp", false},
        {"environment_action", "environment", false},
    };
    for (const auto& b : bridges) {
        // A bridge name that is already registered is left alone, so its earlier owner keeps it.
        if (python::has_helper(b.helper)) continue;
        // The lambda captures copies of the type and flag; the type also selects the tool switch.
        const std::string type = b.type;
        const bool details = b.details;
        python::register_helper(
            b.helper,
            [type, details](const python::HelperCall& c) {
                return run_registered_action(type, object_arg(c, "payload", 0), details);
            },
            security::tool_switch(type));
    }
}

void register_skill_helpers() {
    register_skill("lib_call", [](const python::HelperCall& c) {
        // A skill calling another skill is one more action of the task: a stop is honoured here.
        tasks::raise_if_task_stopped(tasks::current_task_id(), "lib_call");
        const Json& args = c.arg("args", 2);
        const Json& kwargs = c.arg("kwargs", 3);
        // Non-array args and non-object kwargs are replaced by empty ones.
        return execute_lib_call(text_arg(c, "lib", 0), text_arg(c, "function", 1),
                                args.is_array() ? args : Json::array(),
                                kwargs.is_object() ? kwargs : Json::object());
    });
    // module_name and function_names are passed on as raw Json, not converted to text.
    auto create = [](const python::HelperCall& c) {
        return create_lib_skill(text_arg(c, "name", 0), text_arg(c, "python_code", 1),
                                text_arg(c, "readme", 2), c.arg("module_name", 3),
                                c.arg("function_names", 4));
    };
    register_skill("create_skill", create);
    register_skill("create_lib_skill", create);
    auto inspect = [](const python::HelperCall& c) { return inspect_lib_skill(text_arg(c, "name", 0)); };
    register_skill("inspect_skill", inspect);
    register_skill("inspect_lib_skill", inspect);
    register_skill("skill_action", [](const python::HelperCall& c) {
        return execute_skill_runtime(object_arg(c, "payload", 0));
    });
    // This helper and the import helper build a `skill` request, so they go through the same path
    // resolution and import policy check as that action.
    register_skill("inspect_openclaw_skill", [](const python::HelperCall& c) {
        return execute_skill_runtime(
            Json{{"operation", "inspect_openclaw"}, {"path", text_arg(c, "path", 0)}});
    });
    register_skill("import_openclaw_skill_action", [](const python::HelperCall& c) {
        return execute_skill_runtime(
            Json{{"operation", "import_openclaw"}, {"path", text_arg(c, "path", 0)}});
    });
    register_skill("restore_skill", [](const python::HelperCall& c) {
        return restore_skill_from_archive(text_arg(c, "name", 0));
    });
    // All four names return refresh_lib_skills().
    for (const char* name : {"refresh_skills", "list_skills", "refresh_lib_skills", "list_lib_skills"})
        register_skill_value(name, [](const python::HelperCall&) { return refresh_lib_skills(); });
    register_skill_value("list_skill_catalog",
                         [](const python::HelperCall&) { return list_skill_catalog(); });
    // Registered directly rather than through register_skill_value. A non-numeric timeout becomes
    // 120 s before run_openclaw_script applies its own limits.
    python::register_value_helper(std::string(OPENCLAW_SCRIPT_HELPER), [](const python::HelperCall& c) {
        const Json& timeout = c.arg("timeout", 3);
        return run_openclaw_script(text_arg(c, "root", 0), text_arg(c, "script_name", 1), c.arg("args", 2),
                                   timeout.is_number() ? timeout.get<double>() : 120.0);
    });
}

// The std::set holds the folder and the file alias of every entry, with duplicates removed and the
// names sorted. Missing catalog counts read as 0.
Json libs_section() {
    Tables t = manifest_tables();
    std::set<std::string> names;
    for (const auto& e : t->meta) {
        names.insert(e.folder);
        names.insert(e.file_alias);
    }
    const Json catalog = build_skill_catalog(*t);
    const Json counts = catalog.value("counts", Json::object());
    return Json{{"count", t->meta.size()},
                {"names", Json(std::vector<std::string>(names.begin(), names.end()))},
                {"archived_count", counts.value("archived", 0)},
                {"historical_count", counts.value("historical", 0)}};
}

Json self_improvement_events() {
    const Json store = load_self_improvement_store();
    return store.value("events", Json::array());
}

void register_sections() {
    // A cancellation is rethrown. Any other error is logged and replaced by a zeroed section, so
    // the rest of the snapshot still builds.
    tasks::register_snapshot_section("libs", [] {
        try {
            return libs_section();
        } catch (const tasks::TaskCancelledError&) {
            throw;
        } catch (const std::exception& e) {
            log_warn(std::string("[SKILL_RUNTIME][snapshot_error] ") + e.what(), "skill");
            return Json{
                {"count", 0}, {"names", Json::array()}, {"archived_count", 0}, {"historical_count", 0}};
        }
    });
    tasks::register_snapshot_section("self_improvement", [] {
        const Json events = self_improvement_events();
        Json last = Json::object();
        // `last` is the "entry" of the newest event, or an empty object when there are no events
        // or the last one is not an object.
        if (!events.empty() && events.back().is_object()) last = events.back().value("entry", Json::object());
        return Json{{"count", events.size()}, {"last", last}};
    });
    tasks::register_dashboard_section("self_improvement", [] {
        const Json events = self_improvement_events();
        // The dashboard shows only the last 8 events next to the full count.
        return Json{{"count", events.size()}, {"recent", json_last_items(events, 8)}};
    });
}

} // namespace

void register_skills() {
    // value() fills in defaults only for absent keys, so a present args or kwargs of the wrong
    // type is passed on unchanged, unlike the lib_call helper.
    actions::register_action_handler("lib_call", [](const actions::HandlerCall& call) {
        return execute_lib_call(lib_name_of(call.payload), json_str(call.payload, "function"),
                                call.payload.value("args", Json::array()),
                                call.payload.value("kwargs", Json::object()));
    });
    actions::register_action_handler(
        "skill", [](const actions::HandlerCall& call) { return execute_skill_runtime(call.payload); });
    register_file_helpers();
    register_action_helpers();
    register_skill_helpers();
    register_sections();
    // In-process code sees the current libraries (`libs`, one name per alias).
    python::add_before_run_hook("skills", [] {
        try {
            refresh_external_libs();
        } catch (const tasks::TaskCancelledError&) {
            throw;
        } catch (const std::exception& e) {
            log_warn(std::string("[SKILL_RUNTIME][refresh_error] ") + e.what(), "skill");
        }
    });
}

} // namespace dz::skills
