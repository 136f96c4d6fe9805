/*
 * Carries out the "office" action for Word, Excel and PowerPoint documents. execute_office_runtime
 * first makes the payload's paths absolute and fills in a default output path, and
 * execute_office_action then picks the app from a fixed table and maps the operation through an
 * alias list. run_operation either opens the file or builds a WriteJob. A WriteJob runs the
 * python-docx script or the office suite, which writes a temporary file beside the target. finish
 * moves that file over the target only when the run succeeded. A presentation build falls back to
 * the presentation writer when the suite is missing or fails.
 */
#include "office/office_runtime.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/file_replace.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "office/document_paths.hpp"
#include "office/office_child.hpp"
#include "office/office_scripts.hpp"
#include "office/presentation_writer.hpp"
#include "office/themes.hpp"
#include "platform/opener.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <stdexcept>

namespace dz::office {
namespace {

namespace fs = std::filesystem;

enum class App { word, excel, powerpoint, unknown };

// The names array is padded with empty strings to fill four slots. find_app rejects an empty name,
// so the padding never matches.
struct AppInfo {
    App app;
    std::array<std::string_view, 4> names; // accepted spellings of `app`/`tool`
    std::string_view default_file;         // in `outputs`
    std::string_view default_operation;
    std::string_view kind; // "document", "workbook", "presentation" in the results
    std::string_view suite_app;
    std::string_view build_operation;
    std::vector<std::string_view> operations; // the supported (canonical) operations
};

// Order matters: entry 0 (PowerPoint) supplies the default file name when resolve_paths cannot
// recognise the app.
const std::array<AppInfo, 3>& app_table() {
    static const std::array<AppInfo, 3> table{{
        {App::powerpoint,
         {"powerpoint", "ppt", "pptx", ""},
         "presentation.pptx",
         "build_presentation",
         "presentation",
         "powerpoint",
         "build_presentation",
         {"open", "build_presentation", "add_slide", "update_slide", "delete_slide", "duplicate_slide",
          "replace_text", "export_pdf"}},
        {App::word,
         {"word", "doc", "docx", ""},
         "document.docx",
         "build_document",
         "document",
         "word",
         "build_document",
         {"open", "build_document", "append_paragraph", "append_section", "replace_text", "insert_table",
          "insert_image", "export_pdf"}},
        {App::excel,
         {"excel", "xls", "xlsx", "xlsm"},
         "workbook.xlsx",
         "build_workbook",
         "workbook",
         "excel",
         "build_workbook",
         {"open", "build_workbook", "write_sheet", "append_rows", "add_chart", "export_pdf"}},
    }};
    return table;
}

struct OperationAlias {
    std::string_view alias, operation;
};
// Aliases are shared by all apps and applied once to the lowercased text. "create_document" with
// Excel therefore becomes "build_document" and is later rejected as unsupported.
constexpr std::array<OperationAlias, 11> OPERATION_ALIASES{{
    {"open_document", "open"},
    {"create_document", "build_document"},
    {"append_text", "append_paragraph"},
    {"save_pdf", "export_pdf"},
    {"create_workbook", "build_workbook"},
    {"update_sheet", "write_sheet"},
    {"insert_chart", "add_chart"},
    {"build_chart", "add_chart"},
    {"create_presentation", "build_presentation"},
    {"append_slide", "add_slide"},
    {"edit_slide", "update_slide"},
}};

// Uses "app", then "tool", lowercased and trimmed. A payload with neither is treated as a
// PowerPoint request.
std::string app_name(const Json& payload) {
    std::string name = to_lower(trim(json_str(payload, "app")));
    if (name.empty()) name = to_lower(trim(json_str(payload, "tool")));
    return name.empty() ? "powerpoint" : name;
}

const AppInfo* find_app(std::string_view name) {
    for (const AppInfo& info : app_table())
        if (std::find(info.names.begin(), info.names.end(), name) != info.names.end() && !name.empty())
            return &info;
    return nullptr;
}

// Uses "operation", then "action", else the app's build operation, so a bare payload builds a new
// document.
std::string operation_text(const Json& payload, const AppInfo& info) {
    std::string op = to_lower(trim(json_str(payload, "operation")));
    if (op.empty()) op = to_lower(trim(json_str(payload, "action")));
    return op.empty() ? std::string(info.default_operation) : op;
}

std::string canonical_operation(const std::string& op) {
    for (const auto& a : OPERATION_ALIASES)
        if (a.alias == op) return std::string(a.operation);
    return op;
}

// The default branch covers PowerPoint. It names the operation because only a presentation build
// can do without the suite.
std::string automation_missing_text(const AppInfo& info, const std::string& op) {
    switch (info.app) {
    case App::excel:
        return "Excel automation is not available: the office suite (LibreOffice with python3-uno) is not "
               "installed";
    case App::word:
        return "Word PDF export requires office automation: the office suite (LibreOffice with python3-uno) "
               "is not installed";
    default:
        return "PowerPoint automation is required for " + op +
               " (only building a presentation has a fallback): the office suite (LibreOffice with "
               "python3-uno) is not installed";
    }
}

Json hex_palette(const StoryPalette& p) {
    return Json{{"bg", p.bg.hex()},   {"surface", p.surface.hex()}, {"accent", p.accent.hex()},
                {"ink", p.ink.hex()}, {"muted", p.muted.hex()},     {"soft", p.soft.hex()}};
}

// The slide palettes of every theme the payload names (the deck's and each slide's), plus the default.
Json slide_palettes(const Json& payload) {
    // Entries are keyed by lowercased theme name, so repeated themes overwrite one entry. The
    // default theme is added first, so it is always present even when no theme is named.
    Json out = Json::object();
    auto add = [&out](const std::string& name) {
        const SlidePalette& p = slide_palette(name);
        out[name] = Json{
            {"bg", p.bg.hex()}, {"accent", p.accent.hex()}, {"ink", p.ink.hex()}, {"muted", p.muted.hex()}};
    };
    add(DEFAULT_THEME);
    add(to_lower(trim(json_str(payload, "theme", DEFAULT_THEME))));
    for (const char* key : {"slides", "slide"}) {
        const Json* v = json_get(payload, key);
        if (!v) continue;
        // A single "slide" object is wrapped in an array so that both shapes share one loop.
        // Slides without "theme" add nothing.
        for (const Json& s : v->is_array() ? *v : Json::array({*v}))
            if (s.is_object() && s.contains("theme")) add(to_lower(trim(json_str(s, "theme"))));
    }
    return out;
}

// An explicit "pdf_path" wins over "output_path". Otherwise the document's extension is swapped,
// so "outputs/deck.pptx" becomes "outputs/deck.pdf".
fs::path default_pdf_path(const Json& payload, const fs::path& path) {
    for (const char* key : {"pdf_path", "output_path"}) {
        std::string v = trim(json_str(payload, key));
        if (!v.empty()) return v;
    }
    fs::path pdf = path;
    return pdf.replace_extension(".pdf");
}

// Text result plus the warnings of the run (skipped pictures or charts).
Json with_warnings(Json result, const Json& warnings) {
    // Object results gain a "warnings" field. Text results get the warnings appended, for example
    // "saved | no chart; missing pic.png".
    if (!warnings.is_array() || warnings.empty()) return result;
    if (result.is_object()) {
        result["warnings"] = warnings;
        return result;
    }
    std::string text = text_form(result) + " | ";
    for (std::size_t i = 0; i < warnings.size(); ++i)
        text += (i ? "; " : "") + text_form(warnings[i]);
    return text;
}

// The opener's result is discarded, so a failed launch never turns a saved document into a
// failure.
void open_quietly(const fs::path& target) {
    (void)platform::open_with_default(target.string());
}

// One operation that writes `target`: the script writes a temporary file beside it, which replaces the
// target only when the operation succeeded; otherwise it is removed and the target stays as it was.
struct WriteJob {
    const AppInfo& info;
    std::string operation;
    Json payload;
    fs::path path;   // the document
    fs::path target; // what the operation writes (the document, or the PDF)
};

// The steps run in this order. A failed run deletes its temporary file. A successful run must have
// produced that file, and it then replaces the target by rename. If the rename fails, the
// temporary file is removed and the target keeps its old content. The document is opened only
// after it is saved.
OpResult finish(const WriteJob& job, const fs::path& temp, const ScriptAnswer& answer) {
    std::error_code ec;
    if (!answer.ok) {
        fs::remove(temp, ec);
        return OpResult::failure(answer.result);
    }
    if (!fs::exists(temp, ec))
        return OpResult::failure("office operation wrote no file: " + job.target.string());
    fs::rename(temp, job.target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return OpResult::failure("cannot save " + job.target.string() + ": " + ec.message());
    }
    if (json_bool(job.payload, "open_after") || json_bool(job.payload, "visible")) open_quietly(job.target);
    return OpResult::success(with_warnings(answer.result, answer.warnings));
}

// "pdf_path" carries the target, which is the document itself except for export_pdf. "palette" is
// the story palette of the deck theme, and "palettes.slide" holds the slide palettes of every
// named theme.
Json script_request(const WriteJob& job, const fs::path& temp) {
    const std::string theme = json_str(job.payload, "theme", DEFAULT_THEME);
    return Json{{"app", job.info.suite_app},
                {"operation", job.operation},
                {"path", job.path.string()},
                {"pdf_path", job.target.string()},
                {"temp_path", temp.string()},
                {"payload", job.payload},
                {"palette", hex_palette(story_palette(theme))},
                {"palettes", Json{{"slide", slide_palettes(job.payload)}}}};
}

enum class Runner { word_writer, suite };

// A module reported missing overrides the script's own "ok", so the temporary file is discarded
// even if the script claimed success.
OpResult run_write_job(const WriteJob& job, Runner runner) {
    const fs::path temp = temporary_name_for(job.target);
    Json request = script_request(job, temp);
    ScriptAnswer answer = runner == Runner::word_writer
                              ? run_office_script(office_word_script(), request, WORD_SCRIPT_TIMEOUT_SEC)
                              : run_suite_operation(std::move(request));
    if (answer.missing == "python3-docx") {
        answer.ok = false;
        answer.result = "Word writer is not available: python3-docx is not installed";
    } else if (!answer.missing.empty()) {
        answer.ok = false;
        answer.result = automation_missing_text(job.info, job.operation);
    }
    return finish(job, temp, answer);
}

bool is_build(const AppInfo& info, const std::string& op) {
    return op == info.build_operation;
}

// A presentation build through the suite, falling back to the presentation writer when the suite is
// missing or fails while building.
OpResult build_presentation(const WriteJob& job) {
    // With no suite, the writer is used directly. When the suite fails, the writer's text is
    // returned with the suite's failure text appended after it. When the writer is also absent,
    // the suite's failure is returned as is.
    if (!office_automation_available()) {
        if (!presentation_writer_available())
            return OpResult::failure("presentation writer is not available");
        return write_presentation(job.payload);
    }
    OpResult through_suite = run_write_job(job, Runner::suite);
    if (through_suite.ok || !presentation_writer_available()) return through_suite;
    OpResult written = write_presentation(job.payload);
    if (!written.ok) return written;
    return OpResult::success(text_form(written.result) +
                             " | COM fallback reason: " + text_form(through_suite.result));
}

// Checks run in order: a path is required; Excel needs the suite even just to open a file; "open"
// skips the operation list; builds refuse an existing file unless "replace" is true and create
// missing parent folders; every other operation needs an existing regular file.
OpResult run_operation(const AppInfo& info, const std::string& op, const Json& payload) {
    const std::string path_text = trim(json_str(payload, "path"));
    if (path_text.empty()) return OpResult::failure("path required");
    const fs::path path = path_text;
    if (info.app == App::excel && !office_automation_available())
        return OpResult::failure(automation_missing_text(info, op));
    if (op == "open") {
        auto launched = platform::open_with_default(path.string());
        if (!launched) return OpResult::failure(launched.error);
        return OpResult::success("opened " + std::string(info.kind) + ": " + path.string());
    }
    const auto& ops = info.operations;
    if (std::find(ops.begin(), ops.end(), op) == ops.end())
        return OpResult::failure("unsupported office operation: " + op);

    std::error_code ec;
    WriteJob job{info, op, payload, path, path};
    if (is_build(info, op)) {
        if (fs::exists(path, ec) && !json_bool(payload, "replace"))
            return OpResult::failure(path.string() + " already exists; set replace to true to overwrite it");
        fs::create_directories(path.parent_path(), ec);
        if (info.app == App::powerpoint) return build_presentation(job);
        return run_write_job(job, info.app == App::word ? Runner::word_writer : Runner::suite);
    }
    if (!fs::is_regular_file(path, ec))
        return OpResult::failure(std::string(info.kind) + " not found: " + path.string());
    // Word edits other than PDF export run on the python-docx writer and need no suite. Every
    // PowerPoint and Excel edit, and every export, needs it.
    if (info.app != App::word || op == "export_pdf") {
        if (!office_automation_available()) return OpResult::failure(automation_missing_text(info, op));
    }
    // Export writes a separate PDF, so its folder is created here and the source document is never
    // replaced.
    if (op == "export_pdf") {
        job.target = default_pdf_path(payload, path);
        fs::create_directories(job.target.parent_path(), ec);
        OpResult r = run_write_job(job, Runner::suite);
        return r;
    }
    return run_write_job(job, info.app == App::word ? Runner::word_writer : Runner::suite);
}

// Resolves one path field in place through the writable-path rule; throws the rule's text.
void resolve_field(Json& payload, const char* key) {
    const Json* v = json_get(payload, key);
    if (!v || !v->is_string() || trim(v->get<std::string>()).empty()) return;
    PathResult r = resolve_user_writable_path(*v);
    if (!r) throw std::runtime_error(r.error);
    payload[key] = r.path.string();
}

Json resolve_paths(Json payload) {
    const AppInfo* info = find_app(app_name(payload));
    if (trim(json_str(payload, "path")).empty())
        payload["path"] = "outputs/" + std::string(info ? info->default_file : app_table()[0].default_file);
    for (const char* key : {"path", "pdf_path", "output_path", "image_path", "path_to_insert"})
        resolve_field(payload, key);
    if (const Json* images = json_get(payload, "images"); images && images->is_array())
        payload["images"] = resolve_image_items(*images);
    if (Json* sections = payload.contains("sections") ? &payload["sections"] : nullptr;
        sections && sections->is_array())
        for (Json& s : *sections)
            s = resolve_word_section_paths(s);
    if (payload.contains("section") && payload["section"].is_object())
        payload["section"] = resolve_word_section_paths(payload["section"]);
    if (payload.contains("slides") && payload["slides"].is_array()) {
        Json slides = Json::array();
        for (const Json& s : payload["slides"])
            if (s.is_object()) slides.push_back(resolve_slide_spec_paths(s));
        payload["slides"] = std::move(slides);
    }
    if (payload.contains("slide")) {
        if (payload["slide"].is_object())
            payload["slide"] = resolve_slide_spec_paths(payload["slide"]);
        else
            payload.erase("slide");
    }
    return payload;
}

} // namespace

// Only checks that the suite's program is installed and executable. A missing python3-uno module
// shows up later as the script's "missing" answer.
bool office_automation_available() {
    return !office_suite_program().empty();
}

// Any exception from the operation, such as a rejected path, becomes a failure result instead of
// escaping the handler.
OpResult execute_office_action(const Json& payload) {
    try {
        const std::string name = app_name(payload);
        const AppInfo* info = find_app(name);
        if (!info) return OpResult::failure("unsupported office app: " + name);
        return run_operation(*info, canonical_operation(operation_text(payload, *info)), payload);
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

// A non-object action becomes an empty payload, which means a PowerPoint build of
// outputs/presentation.pptx.
OpResult execute_office_runtime(const Json& office_action, bool details) {
    Json payload = office_action.is_object() ? office_action : Json::object();
    try {
        payload = resolve_paths(std::move(payload));
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
    OpResult r = execute_office_action(payload);
    // Only text results are wrapped into a record, and object results are returned as they are.
    // The reported operation is the text as given, before alias mapping, so "save_pdf" stays
    // "save_pdf".
    if (!details || !r.result.is_string()) return r;
    const AppInfo* info = find_app(app_name(payload));
    const std::string op =
        info ? operation_text(payload, *info) : to_lower(trim(json_str(payload, "operation")));
    r.result = Json{{"app", app_name(payload)},
                    {"operation", op},
                    {"path", json_str(payload, "path")},
                    {"output_path", json_str(payload, "output_path")},
                    {"pdf_path", json_str(payload, "pdf_path")},
                    {"message", r.result},
                    {"ok", r.ok}};
    return r;
}

// Binds the "office" action name to the runtime and passes the caller's details flag through.
void register_office() {
    actions::register_action_handler("office", [](const actions::HandlerCall& call) {
        return execute_office_runtime(call.payload, call.details);
    });
}

} // namespace dz::office
