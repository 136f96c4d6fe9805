/*
 * Routes the `table` action. execute_table_runtime first resolves source and output paths through
 * resolve_user_writable_path. write_table then chooses clean, summary or plain write from the
 * operation name. Cleaning loads a source file or builds the table from the payload, runs the
 * cleaning pipeline and saves when an output path is set. Summary reports without saving, and
 * write saves the payload's table. In the runtime entry, every exception becomes a failed
 * OpResult.
 */
#include "actions/dispatch/registry.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/opener.hpp"
#include "tables/table_ops.hpp"

#include <fmt/format.h>
#include <stdexcept>

namespace dz::tables {

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> CLEAN_NAMES = {"clean", "clean_table", "transform", "normalize"};
const std::vector<std::string> SUMMARY_NAMES = {"summary", "summarize", "profile", "quant_profile"};

bool one_of(const std::string& name, const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// "operation" wins over "action", and both empty means a plain write.
std::string operation_of(const Json& p) {
    std::string op = to_lower(trim(json_str(p, "operation")));
    if (op.empty()) op = to_lower(trim(json_str(p, "action")));
    return op.empty() ? "write" : op;
}

std::string extension_of(const std::string& path) {
    std::string ext = to_lower(fs::path(path).extension().string());
    return ext.empty() ? ext : ext.substr(1);
}

std::string format_for(const Json& p, const std::string& path) {
    std::string f = to_lower(trim(json_str(p, "format")));
    if (f.empty()) f = extension_of(path);
    // An explicit format overrides the extension; with neither, the output is CSV.
    return f.empty() ? "csv" : f;
}

OpResult save_with_options(const Table& t, const Json& p, const std::string& path) {
    WriteOptions opts{format_for(p, path), json_bool(p, "autofit", true),
                      json_bool(p, "allow_formulas", false)};
    OpResult r = save_table(t, path, opts);
    // The file is opened in the default application only after a successful save, and only when
    // open_after is set.
    if (r.ok && json_bool(p, "open_after")) platform::open_with_default(path);
    return r;
}

Table source_or_payload(const Json& p, std::initializer_list<const char*> keys) {
    for (const char* key : keys)
        if (const std::string s = trim(json_str(p, key)); !s.empty()) return load_table(s, p);
    return table_from_payload(p);
}

} // namespace

OpResult clean_table(const Json& p) {
    CleanResult c = clean_loaded_table(source_or_payload(p, {"source_path", "input_path"}), p);
    std::string out_path = trim(json_str(p, "output_path"));
    if (out_path.empty()) out_path = trim(json_str(p, "path"));
    if (!out_path.empty()) {
        OpResult saved = save_with_options(c.table, p, out_path);
        // A failed save is returned as it is, and the cleaning report is discarded.
        if (!saved.ok) return saved;
    }
    Json cols = Json::array();
    for (const auto& n : c.table.columns)
        cols.push_back(n);
    return OpResult::success({{"rows_before", c.rows_before},
                              {"rows_after", c.table.rows.size()},
                              {"columns", cols},
                              {"preview", preview_records(c.table)},
                              {"path", out_path}});
}

// For summaries, "path" can name the source, which is why execute_table_runtime resolves it for a
// summary only when it is set.
OpResult summarize_table(const Json& p) {
    return OpResult::success(
        summarize_loaded_table(source_or_payload(p, {"source_path", "input_path", "path"})));
}

OpResult write_table(const Json& p) {
    const std::string op = operation_of(p);
    if (one_of(op, CLEAN_NAMES)) return clean_table(p);
    if (one_of(op, SUMMARY_NAMES)) return summarize_table(p);
    const std::string path = trim(json_str(p, "path"));
    if (path.empty()) return OpResult::failure("path required");
    return save_with_options(table_from_payload(p), p, path);
}

OpResult execute_table_runtime(const Json& table_action, bool details) {
    try {
        Json p = table_action.is_object() ? table_action : Json::object();
        const std::string op = operation_of(p);
        const std::string format = to_lower(trim(json_str(p, "format")));
        for (const char* key : {"source_path", "input_path"}) {
            if (trim(json_str(p, key)).empty()) continue;
            const PathResult r = resolve_user_writable_path(p[key]);
            if (!r) return OpResult::failure(r.error);
            p[key] = r.path.string();
        }
        const bool cleaning = one_of(op, CLEAN_NAMES);
        const bool summary = one_of(op, SUMMARY_NAMES);
        // Cleaning writes to output_path when set and to path otherwise. Writes and cleans without
        // a target get a default under outputs/ named by format, e.g. outputs/table.xlsx, so
        // through this entry point cleaning always saves.
        const char* out_key = cleaning && !trim(json_str(p, "output_path")).empty() ? "output_path" : "path";
        if (!summary || !trim(json_str(p, out_key)).empty()) {
            Json target = p.value(out_key, Json());
            if (target.is_null() || trim(text_form(target)).empty())
                target = "outputs/table." + (format.empty() ? std::string("csv") : format);
            const PathResult r = resolve_user_writable_path(target);
            if (!r) return OpResult::failure(r.error);
            p[out_key] = r.path.string();
        }
        OpResult r = write_table(p);
        // Only string results are wrapped. The reported path is the resolved output_path when
        // present, else path.
        if (details && r.result.is_string()) {
            const std::string path =
                !trim(json_str(p, "output_path")).empty() ? json_str(p, "output_path") : json_str(p, "path");
            r.result = Json{{"operation", op},
                            {"path", path},
                            {"format", format.empty() ? extension_of(path) : format},
                            {"message", r.result},
                            {"ok", r.ok}};
        }
        return r;
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

// Forwards the call's payload and details flag to execute_table_runtime, so handler calls get the
// same path resolution and error wrapping.
void register_tables() {
    actions::register_action_handler("table", [](const actions::HandlerCall& call) {
        return execute_table_runtime(call.payload, call.details);
    });
}

} // namespace dz::tables
