/*
 * Turns a skill request into a skill folder on disk and then checks that the skill loads.
 * create_or_update_skill takes the name, module and code from the first usable of several synonym
 * keys, or builds a scaffold through scaffold_module_text when no code is given. It runs the
 * policy check, writes the module and read.txt into the working folder, copies the folder to the
 * store and forces a reload. It then reads the folder's manifest entry for exports and load errors
 * and records the change in the self-improvement history and the context log. It may finish by
 * calling a verify function through execute_lib_call; create_lib_skill packs its arguments into
 * the same request form.
 */
#include "skills/create.hpp"

#include "core/context_store.hpp"
#include "core/file_replace.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "skills/catalog.hpp"
#include "skills/library.hpp"
#include "skills/names.hpp"

#include <fmt/format.h>
#include <set>

namespace dz::skills {

namespace {

// The second docstring line of every scaffold; it is only written into the module text and nothing
// here reads it back.
constexpr std::string_view kInjectedHelpersLine =
    "Injected helpers: run_action, read_text_file, write_text_file, run_shell, run_shell_session, "
    "run_python_session, file_action, computer_action, download_action, image_search_action, "
    "image_generate_action, table_action, office_action, workspace_memory_action, notify_action, mcp_action, "
    "environment_action, create_skill, inspect_skill, refresh_skills, list_skill_catalog, restore_skill, "
    "skill_runtime_info.";

// Returns the value of the first key that is present, not null, and not blank after trimming.
// Values that are not strings are turned into text with text_form, so {"name": 42} yields the text
// of 42. The text comes back untrimmed, and "" is returned when no key qualifies.
std::string first_text(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json* v = json_get(obj, key);
        if (!v || v->is_null()) continue;
        std::string t = v->is_string() ? v->get<std::string>() : text_form(*v);
        if (!trim(t).empty()) return t;
    }
    return "";
}

// Unlike first_text, any non-null value counts, even "" or an empty array. So "function_names": []
// ends the search and "functions" is never read.
const Json* first_present(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const Json* v = json_get(obj, key);
        if (v && !v->is_null()) return v;
    }
    return nullptr;
}

// Removes only trailing whitespace; the caller appends exactly one "\n", so the written module
// ends in a single line break.
std::string rstrip(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// A text made safe inside a triple-quoted Python string.
std::string docstring_safe(std::string text) {
    // Backslashes must be doubled first, or the backslashes added before the quotes would be
    // doubled again. Without this step, a description containing three double quotes would end the
    // docstring early.
    text = replace_all(std::move(text), "\\", "\\\\");
    return replace_all(std::move(text), "\"\"\"", "\\\"\\\"\\\"");
}

// Accepts an array of strings or one comma-separated string; any other value, and any array item
// that is not a string, adds nothing. A cleaned name that starts with a digit, such as "2d",
// becomes "fn_2d". Empty names, duplicates and "describe" are dropped, because the scaffold always
// defines describe itself.
std::vector<std::string> cleaned_function_names(const Json& names) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const Json& v) {
        if (!v.is_string()) return;
        std::string n = clean_identifier(v.get<std::string>());
        if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) n = "fn_" + n;
        if (n.empty() || n == "describe" || !seen.insert(n).second) return;
        out.push_back(n);
    };
    if (names.is_array())
        for (const auto& v : names)
            add(v);
    else if (names.is_string())
        for (const auto& part : split(names.get<std::string>(), ','))
            add(Json(part));
    // The scaffold therefore always has at least one function besides describe.
    if (out.empty()) out.push_back("run");
    return out;
}

// A linear search by folder name. It returns a null Json, not an empty object, when the reload did
// not list the folder, and the caller reports that case as "skill folder not loaded".
Json manifest_entry_for(const LibTables& tables, const std::string& folder) {
    for (const auto& e : tables.meta)
        if (e.folder == folder) return e.to_json();
    return Json();
}

} // namespace

std::string scaffold_module_text(const std::string& module_name, const std::string& description,
                                 const Json& function_names) {
    // The docstring's first line is the trimmed description, or "Reusable helpers for <module>"
    // when the description is blank. Carriage returns and newlines become spaces so the text stays
    // on one line.
    std::string first_line =
        trim(description).empty() ? "Reusable helpers for " + module_name : trim(description);
    first_line = replace_all(replace_all(first_line, "\r", " "), "\n", " ");
    std::string text =
        "\"\"\"" + docstring_safe(first_line) + "\n" + std::string(kInjectedHelpersLine) + "\n\"\"\"\n";
    // The doubled braces are fmt escapes for the literal braces of a Python dict. The module name
    // is dumped as a JSON string literal so that it arrives quoted.
    text += fmt::format("\n\ndef describe():\n    return {{\"module\": {}, \"tools\": "
                        "skill_runtime_info().get(\"tools\", []), \"ok\": True}}\n",
                        Json(module_name).dump());
    // Each generated function only echoes its arguments and the tool list, so a scaffold loads and
    // answers calls without any real logic.
    for (const auto& name : cleaned_function_names(function_names))
        text += fmt::format(
            "\n\ndef {0}(*args, **kwargs):\n    return {{\"function\": \"{0}\", \"args\": list(args), "
            "\"kwargs\": dict(kwargs), \"tools\": skill_runtime_info().get(\"tools\", []), "
            "\"ok\": True}}\n",
            name);
    return text;
}

OpResult create_or_update_skill(const Json& request, std::string_view operation) {
    // normalize_lib_folder_name throws std::invalid_argument when no folder name can be formed,
    // and this function does not catch it. The module name prefers module_name, then the raw name,
    // then the folder.
    const std::string name = first_text(request, {"name", "skill_name", "lib_name", "module"});
    const std::string folder = normalize_lib_folder_name(name);
    const std::string module_given = first_text(request, {"module_name"});
    const std::string module = normalize_module_name(!module_given.empty() ? module_given
                                                     : !trim(name).empty() ? name
                                                                           : folder);
    std::string code = first_text(request, {"python_code", "code"});
    // Blank code means a scaffold is built. Its docstring prefers description over readme, the
    // reverse of the order used for read.txt below.
    if (trim(code).empty()) {
        const Json* functions = first_present(request, {"function_names", "functions"});
        code = scaffold_module_text(module, first_text(request, {"description", "readme"}),
                                    functions ? *functions : Json());
    }
    // The check covers whatever code is about to be written, scaffolds included, and runs before
    // anything touches the disk. A blocked request therefore leaves the folder unchanged.
    const security::Decision check = security::analyze_python(code);
    if (!check.allowed)
        return OpResult::failure(Json{{"folder", folder},
                                      {"module", module},
                                      {"message", "skill code blocked by policy: " + check.reason}});
    std::string readme = trim(first_text(request, {"readme", "description"}));
    if (readme.empty()) readme = folder + " generated by DozuDE.";

    const fs::path dir = base_dir() / folder;
    const fs::path py_path = dir / (module + ".py");
    const fs::path readme_path = dir / "read.txt";
    std::error_code ec;
    // symlink_status does not follow the link. Refusing a linked folder here matches discovery,
    // which never treats a linked folder as a skill.
    if (fs::is_symlink(fs::symlink_status(dir, ec)))
        return OpResult::failure(Json{{"folder", folder},
                                      {"module", module},
                                      {"message", "skill folder is a symbolic link: " + dir.string()}});
    // A create_directories error is kept in ec and is reported ahead of any write error.
    fs::create_directories(dir, ec);
    std::string error;
    // The module is written before read.txt, so a failed read.txt write leaves the new module on
    // disk.
    if (ec || !replace_text_file(py_path, rstrip(code) + "\n", error) ||
        !replace_text_file(readme_path, readme + "\n", error))
        return OpResult::failure(
            Json{{"folder", folder},
                 {"module", module},
                 {"message", "cannot write skill files: " + (ec ? ec.message() : error)}});

    // The store copy is made before the forced reload. Discovery prefers the working folder over a
    // store copy of the same name, so the reload still loads the files just written.
    const fs::path repo = snapshot_skill_folder(folder);
    Tables tables = refresh_external_libs(true);
    Json entry = manifest_entry_for(*tables, folder);
    // When the folder is missing from the manifest, exports default to empty and load_error to a
    // fixed text, so that case fails below.
    const Json exports = entry.is_object() ? entry.value("exports", Json::array()) : Json::array();
    const std::string load_error =
        entry.is_object() ? json_str(entry, "load_error") : "skill folder not loaded";

    const std::string op(operation.empty() ? "create" : operation);
    // History and context are recorded before success is judged, so failed loads and failed
    // validations are recorded too.
    record_self_improvement(Json{{"operation", op},
                                 {"folder", folder},
                                 {"module", module},
                                 {"exports", exports},
                                 {"load_error", load_error}});
    append_context_event("assistant", Json("skill " + op + ": " + folder), "skill_runtime",
                         Json{{"folder", folder}, {"module", module}});

    Json result{{"folder", folder},
                {"module", module},
                {"py_path", py_path.string()},
                {"readme_path", readme_path.string()},
                {"repo_path", repo.string()},
                {"exports", exports},
                {"load_error", load_error}};
    // A load error is reported before missing exports, and both are reported before any verify
    // call is made.
    if (!load_error.empty()) {
        result["message"] = "skill load failed: " + load_error;
        return OpResult::failure(result);
    }
    if (exports.empty()) {
        result["message"] = "skill created but no callable exports found";
        return OpResult::failure(result);
    }
    result["message"] = "skill ready: " + folder;

    // Without verify_function, describe is called when the module exports it, so a scaffold is
    // checked through its own describe. Arguments that are not an array and keyword arguments that
    // are not an object are replaced by empty ones.
    std::string verify = first_text(request, {"verify_function"});
    if (verify.empty())
        for (const auto& e : exports)
            if (e == "describe") verify = "describe";
    if (!verify.empty()) {
        const Json* args = json_get(request, "verify_args");
        const Json* kwargs = json_get(request, "verify_kwargs");
        OpResult v = execute_lib_call(folder, verify, args && args->is_array() ? *args : Json::array(),
                                      kwargs && kwargs->is_object() ? *kwargs : Json::object());
        // The validation result is attached whether the call succeeds or fails.
        result["validation"] = Json{{"function", verify}, {"ok", v.ok}, {"result", v.result}};
        if (!v.ok) {
            result["message"] = "skill validation failed: " + text_form(v.result);
            return OpResult::failure(result);
        }
    }
    return OpResult::success(result);
}

// Null module_name or function_names are left out of the request, so create_or_update_skill falls
// back to its own choices. An empty python_code yields the scaffold.
OpResult create_lib_skill(const std::string& name, const std::string& python_code, const std::string& readme,
                          const Json& module_name, const Json& function_names) {
    Json request{{"name", name}, {"python_code", python_code}, {"readme", readme}};
    if (!module_name.is_null()) request["module_name"] = module_name;
    if (!function_names.is_null()) request["function_names"] = function_names;
    return create_or_update_skill(request, "create");
}

} // namespace dz::skills
