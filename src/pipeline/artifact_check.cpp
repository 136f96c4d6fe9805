/*
 * Judges the outcome of a run from its result records and the file system. A record counts as
 * failed when its ok is false or its result text contains a failure phrase, and
 * collect_failed_execution_items builds on that test. artifacts_satisfied_for_request takes the
 * file paths a request names and checks each one as typed, relative to the program or current
 * folder, and resolved into the user's writable area. It then also accepts paths that the run's
 * results report, found by walking nested JSON under known keys.
 */
#include "pipeline/artifact_check.hpp"

#include "agent/routing/request_terms.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "providers/error_rules.hpp"

#include <algorithm>
#include <set>

namespace dz::pipeline {

namespace {

// Matched as substrings anywhere in the lower-cased text form of a result, so any result that
// mentions, say, "missing" counts as failed.
constexpr std::string_view kFailureMarkers[] = {"not found",     "no module named",   "missing",
                                                "api key",       "permission denied", "unsupported",
                                                "empty task",    "command timeout",   "python not found",
                                                "pip not found", "/path/to/",         "can't open file"};

// Only an explicit boolean false means failure; an absent, null or non-boolean ok counts as
// success.
bool ok_field(const Json& record) {
    const Json* ok = json_get(record, "ok");
    if (!ok || ok->is_null()) return true;
    if (ok->is_boolean()) return ok->get<bool>();
    return true;
}

bool record_failed(const Json& record) {
    if (!ok_field(record)) return true;
    const Json* result = json_get(record, "result");
    if (!result || result->is_null()) return false;
    const std::string text = to_lower(text_form(*result));
    for (auto m : kFailureMarkers)
        if (text.find(m) != std::string::npos) return true;
    return false;
}

constexpr std::string_view kPathKeys[] = {"path",     "md_path",    "csv_path",
                                          "pdf_path", "image_path", "output_path"};
constexpr std::string_view kListKeys[] = {"files", "paths", "images", "downloaded"};

// Walks depth-first; strings are trimmed before deduplication, blank ones are dropped, and strings
// not under one of the keys are never taken.
void walk(const Json& value, std::vector<std::string>& out, std::set<std::string>& seen) {
    auto add = [&](const Json& v) {
        if (!v.is_string()) return;
        std::string s = trim(v.get<std::string>());
        if (!s.empty() && seen.insert(s).second) out.push_back(s);
    };
    if (value.is_array()) {
        for (const auto& v : value)
            walk(v, out, seen);
        return;
    }
    if (!value.is_object()) return;
    for (const auto& [key, v] : value.items()) {
        // Under a path key only a string is taken; a non-string value falls through and is walked
        // like any other value.
        if (std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys) &&
            v.is_string()) {
            add(v);
            continue;
        }
        // Under a list key an array's strings are taken directly and its other items are walked.
        if (std::find(std::begin(kListKeys), std::end(kListKeys), key) != std::end(kListKeys) &&
            v.is_array()) {
            for (const auto& item : v)
                if (item.is_string())
                    add(item);
                else
                    walk(item, out, seen);
            continue;
        }
        walk(v, out, seen);
    }
}

// A path as a step would have written it: "~" is the home folder; a relative path may have been written by
// a command or session (they run in the program directory) or by in-process code (the process's folder).
bool exists_as_typed(const std::string& path) {
    std::error_code ec;
    // "~" maps to the home folder itself and "~/a/b" to home/a/b; the min keeps a lone "~" from
    // asking substr for a start past its end.
    if (path == "~" || path.starts_with("~/"))
        return fs::exists(home_dir() / path.substr(std::min<std::size_t>(2, path.size())), ec);
    const fs::path given(path);
    if (given.is_absolute()) return fs::exists(given, ec);
    // A relative path is tried under base_dir first, then against the current folder; file-system
    // errors read as not found.
    return fs::exists(base_dir() / given, ec) || fs::exists(given, ec);
}

// The path after resolution into the user's writable area, or empty when it does not resolve.
std::string resolved_form(const std::string& path) {
    PathResult r = resolve_user_writable_path(Json(path));
    return r ? r.path.string() : std::string();
}

bool resolved_exists(const std::string& path) {
    const std::string r = resolved_form(path);
    std::error_code ec;
    return !r.empty() && fs::exists(fs::path(r), ec);
}

} // namespace

Json collect_failed_execution_items(const Json& results, std::string_view error) {
    Json out = Json::array();
    if (results.is_array())
        for (const auto& r : results) {
            // Non-object entries are skipped, and the error text is trimmed before it is stored.
            if (!r.is_object() || !record_failed(r)) continue;
            Json copy = r;
            copy["ok"] = false;
            out.push_back(std::move(copy));
        }
    if (!trim(error).empty())
        out.push_back(Json{{"type", "execution_error"}, {"ok", false}, {"result", trim(error)}});
    return out;
}

bool should_skip_repair_for_result(const Json& payload, const Json& results, std::string_view error) {
    // Repair is skipped for errors that the provider layer would send to a fallback provider, and
    // for message replies naming credits, rate limits, unavailability, keys or the recursion
    // limit; the text comes from "message", else "result".
    if (!trim(error).empty() && providers::should_try_provider_fallback(error)) return true;
    if (payload.is_object() && json_str(payload, "type") == "message") {
        const Json* m = json_get(payload, "message");
        if (!m || m->is_null()) m = json_get(payload, "result");
        const std::string text = m && !m->is_null() ? to_lower(text_form(*m)) : "";
        for (std::string_view n : {"out of credits", "rate-limited", "temporarily unavailable", "api key",
                                   "action normalization reached a recursion limit"})
            if (text.find(n) != std::string::npos) return true;
    }
    // Otherwise repair is skipped only when at least one record has ok false and every such record
    // is a message, judged by ok alone, not the failure phrases: [{type: message, ok: false}]
    // skips, but adding a failed record of another type does not.
    bool any_failed = false;
    bool all_messages = true;
    if (results.is_array())
        for (const auto& r : results) {
            if (!r.is_object() || ok_field(r)) continue;
            any_failed = true;
            if (json_str(r, "type") != "message") all_messages = false;
        }
    return any_failed && all_messages;
}

std::vector<std::string> requested_file_paths(std::string_view request) {
    return agent::extract_requested_paths(request, {}, agent::PathScanOptions{.files_only = true});
}

std::vector<std::string> collect_artifact_paths(const Json& value) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    walk(value, out, seen);
    return out;
}

Json artifacts_satisfied_for_request(std::string_view request, const Json& value) {
    const std::vector<std::string> requested = requested_file_paths(request);
    auto status = [&](bool ok, const std::vector<std::string>& existing,
                      const std::vector<std::string>& missing) {
        return Json{{"ok", ok}, {"requested", requested}, {"existing", existing}, {"missing", missing}};
    };
    // With no named files there is nothing to check, so the result is ok.
    if (requested.empty()) return status(true, {}, {});

    std::vector<std::string> existing;
    bool all = true;
    for (const auto& p : requested) {
        if (exists_as_typed(p) || resolved_exists(p))
            existing.push_back(p);
        else
            all = false;
    }
    // When every file is found up front, existing is the requested list in request order and the
    // scan of result paths is skipped.
    if (all) return status(true, requested, {});

    // Result paths are checked only as given, relative to the current folder, and can add files
    // the request never named.
    for (const auto& p : collect_artifact_paths(value)) {
        if (std::find(existing.begin(), existing.end(), p) != existing.end()) continue;
        std::error_code ec;
        if (fs::exists(fs::path(p), ec)) existing.push_back(p);
    }
    // Every requested file that is still not there is named, so the reply can say which one is missing.
    std::vector<std::string> missing;
    for (const auto& p : requested) {
        if (std::find(existing.begin(), existing.end(), p) != existing.end()) continue;
        // A requested path also counts as present when its resolved form was reported by the run
        // or now exists.
        const std::string r = resolved_form(p);
        if (!r.empty() &&
            (std::find(existing.begin(), existing.end(), r) != existing.end() || resolved_exists(p)))
            continue;
        missing.push_back(p);
    }
    // Sorting comes after missing is built, so missing keeps request order.
    std::sort(existing.begin(), existing.end());
    return status(missing.empty(), existing, missing);
}

} // namespace dz::pipeline
