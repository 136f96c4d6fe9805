/*
 * Resolves references from workflow steps to the output of the run so far. ReferenceContext
 * answers dotted paths over a ready-made object, or as a view over a WorkflowRunState and a
 * SnapshotCache that fetches the snapshot only for "state" paths. resolve_workflow_reference tries
 * a path as given, then under "workflow.", then as an alias in "named", its "data" and the indexed
 * shortcuts. resolve_workflow_templates walks an action with TemplateResolver, which swaps each
 * {{path}} in a text for its value. Under command and Python keys, the value first passes the
 * matching splice scanner, and only the first refusal is recorded.
 */
#include "actions/workflow/workflow_refs.hpp"

#include "actions/workflow/code_splice.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace dz::actions {

namespace {

// Takes the first non-empty dot-separated part off `path`.
std::string_view pop_part(std::string_view& path) {
    // Empty parts from leading or doubled dots are skipped, and an empty view comes back only when
    // the path runs out. ".a..b" gives "a", then "b".
    while (true) {
        if (path.empty()) return {};
        std::size_t dot = path.find('.');
        std::string_view part = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (!part.empty()) return part;
    }
}

Json tail(const Json& list, std::size_t n) {
    if (!list.is_array() || list.size() <= n) return list;
    // Keeps the last n elements. With 130 results and n = 120, elements 10 to 129 remain.
    return Json(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
}

const Regex& shortcut_re() {
    static const Regex re(R"(^(image_url|image|file|downloaded)_(\d+)$)", Regex::icase);
    return re;
}

// image_url_N, image_N, file_N, downloaded_N against an alias's "data".
Json alias_shortcut(const Json& data, std::string_view rest) {
    if (!data.is_object()) return Json();
    auto m = shortcut_re().full_match(rest);
    if (!m) return Json();
    std::string kind = to_lower(m->str(1));
    const std::string& digits = m->str(2);
    // More than nine digits become SIZE_MAX, so stoull cannot overflow and the index matches no
    // list.
    std::size_t n = digits.size() > 9 ? SIZE_MAX : std::stoull(digits);
    // Index 0 is read as 1, so image_0 and image_1 pick the same element.
    if (n == 0) n = 1;
    std::size_t idx = n - 1;
    // image_url first looks for image_url, then url, in results[idx]. Without either, it falls
    // through to the lists below like the other kinds.
    if (kind == "image_url") {
        if (auto it = data.find("results"); it != data.end() && it->is_array() && idx < it->size()) {
            const Json& entry = (*it)[idx];
            if (entry.is_object()) {
                Json url = entry.value("image_url", Json());
                if (url.is_null()) url = entry.value("url", Json());
                if (!url.is_null()) return url;
            }
        }
    }
    // Every kind tries these lists in this order, and the first one long enough wins. file_2, with
    // a one-element "downloaded" and a three-element "files", gives files[1].
    for (const char* key : {"downloaded", "files", "images", "paths"}) {
        auto it = data.find(key);
        if (it != data.end() && it->is_array() && idx < it->size()) return (*it)[idx];
    }
    return Json();
}

enum class Splice { text, shell, python };

// The key picks the mode, which is passed down into nested lists and objects. Texts anywhere under
// "command" are therefore shell-checked.
Splice mode_for_key(std::string_view key, Splice inherited) {
    if (key == "command" || key == "cmd") return Splice::shell;
    if (key == "python_code" || key == "code" || key == "python_task") return Splice::python;
    return inherited;
}

class TemplateResolver {
  public:
    TemplateResolver(const ReferenceContext& ctx, std::string* refusal) : ctx_(ctx), refusal_(refusal) {}

    Json value(const Json& v, Splice mode) {
        if (v.is_object()) {
            // Only an object whose sole member is "$ref" is a reference, and a "$ref" that is not
            // text gives null. Objects with more members are walked member by member.
            if (v.size() == 1 && v.contains("$ref")) {
                const Json& ref = v["$ref"];
                return ref.is_string() ? resolve_workflow_reference(ref.get<std::string>(), ctx_) : Json();
            }
            Json out = Json::object();
            for (const auto& [k, x] : v.items())
                out[k] = value(x, mode_for_key(k, mode));
            return out;
        }
        if (v.is_array()) {
            Json out = Json::array();
            for (const auto& x : v)
                out.push_back(value(x, mode));
            return out;
        }
        if (v.is_string()) return text(v.get_ref<const std::string&>(), mode);
        return v;
    }

  private:
    const ReferenceContext& ctx_;
    std::string* refusal_;

    // Only the first refusal is kept.
    void refuse(std::string message) {
        if (refusal_ && refusal_->empty()) *refusal_ = std::move(message);
    }

    Json text(const std::string& s, Splice mode) {
        if (s.find("{{") == std::string::npos) return s;
        if (auto whole = workflow_ref_re().full_match(s)) {
            Json v = resolve_workflow_reference(whole->str(1), ctx_);
            // An unresolved whole-field template keeps its text, so the field is not emptied.
            return v.is_null() ? Json(s) : v;
        }
        auto matches = workflow_ref_re().find_all(s);
        if (matches.empty()) return s;
        std::string out;
        // Each scanner is fed only the literal text between templates. A value the shell scanner
        // places holds no quote or back-slash, so it leaves the quoting state where it was.
        ShellSpliceScanner shell;
        PythonSpliceScanner python;
        std::size_t pos = 0;
        for (const auto& m : matches) {
            std::string_view literal(s.data() + pos, m.position() - pos);
            out += literal;
            pos = m.end();
            Json v = resolve_workflow_reference(m.str(1), ctx_);
            if (mode == Splice::shell) {
                shell.advance(literal);
                std::string path = trim(m.str(1));
                // An unresolved reference refuses the whole command and returns the text
                // unchanged, so a command with a gap is never produced.
                if (v.is_null()) {
                    refuse(fmt::format(
                        "refused to run: the reference {{{{{}}}}} in the command did not resolve", path));
                    return s;
                }
                auto piece = shell.place(v);
                if (!piece) {
                    refuse(fmt::format(
                        "refused to run: the value of {{{{{}}}}} holds shell metacharacters or line "
                        "breaks (or is empty) and cannot be placed in the command",
                        path));
                    return s;
                }
                out += *piece;
            } else if (mode == Splice::python) {
                python.advance(literal);
                // In Python code, an unresolved reference inserts nothing.
                if (!v.is_null()) out += python.place(v);
            } else if (!v.is_null()) {
                out += text_form(v); // an unresolved reference inside other text leaves nothing
            }
        }
        // Appends the text after the last template.
        out.append(s, pos, std::string::npos);
        return out;
    }
};

} // namespace

const Regex& workflow_ref_re() {
    // The lazy capture leaves trailing blanks outside the path, and the path is trimmed again when
    // resolved.
    static const Regex re(R"(\{\{\s*([^{}]+?)\s*\}\})");
    return re;
}

// fetches_ counts real builds only, which fetch_count reports. A snapshot that is not an object
// becomes {}, so "state" paths then simply fail to resolve.
const Json& SnapshotCache::get() {
    if (!value_) {
        ++fetches_;
        value_ = fetch_ ? fetch_() : Json::object();
        if (!value_->is_object()) value_ = Json::object();
    }
    return *value_;
}

const Json& ReferenceContext::named() const {
    static const Json empty = Json::object();
    if (run_) return run_->named;
    // Over a plain object, aliases come from its workflow.named, and the static empty object is
    // returned when either member is missing.
    const Json* wf = json_get(*plain_, "workflow");
    const Json* named = wf ? json_get(*wf, "named") : nullptr;
    return named ? *named : empty;
}

// Copies the run's lists trimmed to the same windows that member lookups use, so a whole-object
// lookup sees what per-member paths see.
Json ReferenceContext::workflow_object() const {
    return Json{{"results", tail(run_->results, WORKFLOW_CONTEXT_RESULTS)},
                {"last", run_->last},
                {"last_result", run_->last},
                {"named", run_->named},
                {"plan_table", tail(run_->plan_rows, WORKFLOW_CONTEXT_ROWS)}};
}

Json ReferenceContext::materialize() const {
    if (plain_) return *plain_;
    return Json{{"state", state_->get()}, {"workflow", workflow_object()}};
}

Json ReferenceContext::lookup(std::string_view path, const Json& fallback) const {
    if (plain_) return resolve_state_path(*plain_, path, fallback);
    // The context always has both members, so no prefix is dropped: the path is followed from the top.
    if (path.empty() || path == "$") return materialize();
    std::string_view rest = path;
    std::string_view first = pop_part(rest);
    // "state" alone leaves rest empty, and follow_path then returns the whole snapshot.
    if (first == "state") return follow_path(state_->get(), rest, fallback);
    if (first != "workflow") return fallback;
    std::string_view member = pop_part(rest);
    if (member.empty()) return workflow_object();
    if (member == "results") {
        // Within the window, the live list is followed without a copy. Past it, only the tail is
        // copied, so indexes count from the oldest visible result: with 130 results,
        // workflow.results.0 is the eleventh.
        if (run_->results.size() <= WORKFLOW_CONTEXT_RESULTS)
            return follow_path(run_->results, rest, fallback);
        return follow_path(tail(run_->results, WORKFLOW_CONTEXT_RESULTS), rest, fallback);
    }
    if (member == "last" || member == "last_result") return follow_path(run_->last, rest, fallback);
    if (member == "named") return follow_path(run_->named, rest, fallback);
    if (member == "plan_table") {
        if (run_->plan_rows.size() <= WORKFLOW_CONTEXT_ROWS)
            return follow_path(run_->plan_rows, rest, fallback);
        return follow_path(tail(run_->plan_rows, WORKFLOW_CONTEXT_ROWS), rest, fallback);
    }
    return fallback;
}

Json resolve_workflow_reference(std::string_view raw_path, const ReferenceContext& context) {
    std::string path = trim(raw_path);
    if (path.empty()) return Json();
    // A null value counts as unresolved at every stage, so the next rule gets its try.
    Json v = context.lookup(path, Json());
    if (!v.is_null()) return v;
    // Bare paths are retried under "workflow.", so "last.data" reads workflow.last.data.
    if (!path.starts_with("state.") && !path.starts_with("workflow.")) {
        v = context.lookup("workflow." + path, Json());
        if (!v.is_null()) return v;
    }
    // The first part is then taken as an alias. For alias "img" storing
    // {"ok":true,"data":{"files":["a.png"]}}, "img.file_1" misses in the stored value and in its
    // data, and the shortcut gives "a.png".
    std::string_view rest = path;
    std::string alias(pop_part(rest));
    const Json& named = context.named();
    auto it = named.find(alias);
    if (it == named.end()) return Json();
    const Json& stored = *it;
    if (rest.empty()) return stored;
    v = follow_path(stored, rest, Json());
    if (!v.is_null()) return v;
    if (stored.is_object()) {
        if (const Json* data = json_get(stored, "data")) {
            v = follow_path(*data, rest, Json());
            if (!v.is_null()) return v;
            return alias_shortcut(*data, rest);
        }
    }
    return Json();
}

Json resolve_workflow_templates(const Json& value, const ReferenceContext& context, std::string* refusal) {
    TemplateResolver resolver(context, refusal);
    // The top level starts in text mode; only member keys switch it to shell or Python.
    return resolver.value(value, Splice::text);
}

} // namespace dz::actions
