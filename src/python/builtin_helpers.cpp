// Helpers that only need the runtime core, so the Python host offers them itself.
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "python/helpers.hpp"

#include <stdexcept>

namespace dz::python {

namespace {

// A non-string or blank path throws invalid_argument, which a value helper raises in Python; a
// relative path is joined under base_dir(), so "a/b.json" becomes base_dir()/"a/b.json".
std::filesystem::path json_path(const Json& value) {
    std::string text = value.is_string() ? value.get<std::string>() : "";
    if (trim(text).empty()) throw std::invalid_argument("path is required");
    std::filesystem::path p(text);
    return p.is_absolute() ? p : base_dir() / p;
}

Json load_file(const HelperCall& c) {
    return load_json(json_path(c.arg("path", 0)));
}
Json save_file(const HelperCall& c) {
    return save_json(json_path(c.arg("path", 0)), c.arg("data", 1));
}

} // namespace

// Runs once, from ensure_builtins in helpers.cpp, before any other registration, so a module
// registering one of these names later replaces it.
void register_builtin_helpers() {
    register_value_helper("load_json_file", load_file);
    register_value_helper("save_json_file", save_file);
    register_value_helper("load_json", load_file);
    register_value_helper("save_json", save_file);
    register_value_helper("get_context_snapshot", [](const HelperCall& c) {
        const Json& n = c.arg("max_items", 0);
        // Only a positive integer is used; 0, -3, 2.5, "5" or no argument all give 18 items.
        return get_context_snapshot(n.is_number_integer() && n.get<long long>() > 0 ? n.get<std::size_t>()
                                                                                    : 18);
    });
    register_value_helper("append_context_event", [](const HelperCall& c) {
        const Json& role = c.arg("role", 0);
        const Json& extra = c.arg("extra", 3);
        std::string type =
            c.arg("event_type", 2).is_string() ? c.arg("event_type", 2).get<std::string>() : "message";
        // Defaults: role "system", event type "message", and extra passed only when it is an
        // object; the helper answers null.
        append_context_event(role.is_string() ? role.get<std::string>() : "system", c.arg("text", 1), type,
                             extra.is_object() ? std::optional<Json>(extra) : std::nullopt);
        return Json();
    });
    register_value_helper("skill_runtime_info", [](const HelperCall&) {
        // tools lists the advertised names only, not the in-process extras.
        return Json{{"base", base_dir().string()},
                    {"data", data_dir().string()},
                    {"tools", Json(advertised_helper_names())}};
    });
}

} // namespace dz::python
