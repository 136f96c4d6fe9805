/*
 * Turns a "run" action into exactly one kind of work: a shell command, Python code, a program
 * launch, or opening a target. merge_run_fields flattens the action first. execute_run_runtime
 * then tries groups of keys in a fixed order and the first non-blank group wins. Fields are read
 * by Python truthiness, so absent, false, zero and empty values count as missing. Program and
 * target results are wrapped in one record with the operation "open".
 */
#include "exec/run_action.hpp"

#include "core/text.hpp"
#include "exec/command_line.hpp"
#include "exec/open_target.hpp"
#include "exec/python_runtime.hpp"
#include "exec/shell.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace dz::exec {

namespace {

// A field's Python truthiness; an absent field is false.
bool truthy(const Json* v) {
    return v && json_truthy(*v);
}

std::string text_of(const Json& fields, std::string_view key) {
    const Json* v = json_get(fields, key);
    // A falsy value such as 0 or "" gives empty text, so "session_id": 0 reads as unset. A truthy
    // non-string value is turned into text by text_form.
    if (!truthy(v)) return {};
    return v->is_string() ? v->get<std::string>() : text_form(*v);
}

// `a.get(k1) or a.get(k2) or ...`
std::string first_text(const Json& fields, std::initializer_list<std::string_view> keys) {
    // Key order sets priority: with both "command" and "cmd" present, "command" is used.
    for (auto key : keys) {
        std::string t = text_of(fields, key);
        if (!t.empty()) return t;
    }
    return {};
}

// The default is 90 seconds. A number is used directly and a numeric string is parsed. A string
// that stod rejects, such as "abc" or "1e999", throws, is caught, and leaves 90 in place.
double timeout_of(const Json& fields) {
    const Json* v = json_get(fields, "timeout");
    double t = 90;
    if (v && v->is_number()) t = v->get<double>();
    if (v && v->is_string()) {
        try {
            t = std::stod(v->get<std::string>());
        } catch (const std::exception&) {
        }
    }
    // Non-finite and non-positive values fall back to 90: "inf" gives 90, and so do -5 and 0.
    return std::isfinite(t) && t > 0 ? t : 90;
}

// "args": a list (its non-blank elements, as they are) or one text split into words.
std::vector<std::string> program_args(const Json* args) {
    std::vector<std::string> out;
    if (!args) return out;
    // Each element is turned into text, with null becoming "". Blank elements are dropped, but
    // kept elements are not trimmed: ["-l", " ", 3] gives {"-l", "3"}. Values that are neither
    // list nor string give no arguments.
    if (args->is_array()) {
        for (const auto& a : *args) {
            std::string t = a.is_string() ? a.get<std::string>() : (a.is_null() ? "" : text_form(a));
            if (!trim(t).empty()) out.push_back(t);
        }
    } else if (args->is_string()) {
        out = split_command_words(trim(args->get<std::string>()));
    }
    return out;
}

OpResult run_command(const Json& f, const std::string& command) {
    ShellRequest req;
    req.command = command;
    const std::string cwd = text_of(f, "cwd");
    // An empty cwd becomes a null Json, unlike the helper path, which always passes a string.
    req.cwd = cwd.empty() ? Json() : Json(cwd);
    req.timeout = timeout_of(f);
    req.details = true; // the run action answers the command result record
    req.session_id = text_of(f, "session_id");
    // Either flag keeps the shell session alive after the command.
    req.persist = truthy(json_get(f, "persist")) || truthy(json_get(f, "reuse_session"));
    req.close_session = truthy(json_get(f, "close_session"));
    return execute_shell_command_runtime(req);
}

// What the code produced: an object is used as it is, anything else becomes the output of a record.
OpResult run_python(const Json& f, const std::string& code) {
    PythonRequest req;
    req.code = code;
    req.session_id = text_of(f, "session_id");
    req.persist = truthy(json_get(f, "persist")) || truthy(json_get(f, "reuse_session"));
    req.close_session = truthy(json_get(f, "close_session"));
    OpResult r = execute_python_runtime(req);
    // An object result is passed through unchanged. Any other result becomes the output of a
    // record, shortened by short_text to 2500.
    if (r.result.is_object()) return r;
    return {r.ok, Json{{"operation", "python"}, {"ok", r.ok}, {"output", short_text(r.result, 2500)}}};
}

// The opener's result is turned into text whatever its type. Its ok flag is copied into both the
// OpResult and the record.
OpResult open_answer(const std::string& target, const OpResult& opened) {
    return {opened.ok, Json{{"operation", "open"},
                            {"target", target},
                            {"ok", opened.ok},
                            {"output", text_form(opened.result)}}};
}

} // namespace

// Example: {"type":"run","run":{"cmd":"ls","cwd":"/tmp"},"cmd":"pwd"} gives
// {"cmd":"pwd","cwd":"/tmp"}. A non-object action gives an empty object, which ends in the final
// failure.
Json merge_run_fields(const Json& action) {
    Json fields = Json::object();
    if (!action.is_object()) return fields;
    if (const Json* run = json_get(action, "run"); run && run->is_object()) fields = *run;
    for (const auto& [key, value] : action.items())
        if (key != "type" && key != "run") fields[key] = value;
    return fields;
}

OpResult execute_run_runtime(const Json& action) {
    const Json f = merge_run_fields(action);

    std::string command = first_text(f, {"command", "cmd"});
    // A command wins over code, a program or a target even when several are given.
    if (!trim(command).empty()) return run_command(f, command);

    std::string code = first_text(f, {"python_code", "code", "python_task"});
    if (!trim(code).empty()) return run_python(f, code);

    std::string program = trim(text_of(f, "program"));
    if (!program.empty()) {
        const Json* raw_args = json_get(f, "args");
        std::vector<std::string> args = program_args(raw_args);
        // The display line keeps the familiar form; the program itself gets the argument vector.
        std::string display = program;
        // The display line is built three ways. A list goes through display_command_line together
        // with the program. A non-blank string is appended after one space. Otherwise the display
        // is the program alone.
        if (raw_args && raw_args->is_array()) {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), args.begin(), args.end());
            display = display_command_line(argv);
        } else if (raw_args && raw_args->is_string() && !trim(raw_args->get<std::string>()).empty()) {
            display = program + " " + trim(raw_args->get<std::string>());
        }
        // A program that is not installed may still be a document, folder or address.
        if (args.empty() && !is_installed_program(program)) return open_answer(display, open_target(program));
        return open_answer(display, start_program(program, args, display));
    }

    std::string target = first_text(f, {"target", "path", "url"});
    // Tried only after command, code and program all come out blank.
    if (!trim(target).empty()) return open_answer(target, open_target(target));

    // Reached when every key group is missing or blank, including when the action is not an
    // object.
    return OpResult::failure("target, program, command, or python_code required");
}

} // namespace dz::exec
