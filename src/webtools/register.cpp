/*
 * Wires the web tool action types into the action registry and runs each one behind a shared
 * guard. Each runtime copies its payload, using an empty object when the payload is not an object.
 * It then sends the path-like fields through resolve_user_writable_path, rewriting them in place,
 * before calling the tool. guarded turns std::exception into a failed OpResult but lets task
 * cancellation propagate. register_webtools moves the services into one shared_ptr, which the
 * image_generate, browser_task and browser handlers capture so the services outlive the call.
 */
#include "webtools/register.hpp"

#include "actions/dispatch/registry.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tasks/task_store.hpp"
#include "webtools/browser_task.hpp"
#include "webtools/downloads.hpp"
#include "webtools/images.hpp"

#include <memory>

namespace dz::webtools {

namespace {

// A value counts as text when it is present, not null, and not a string that trims to empty;
// non-string values such as 0 or false count. So "  " gives false and 0 gives true.
bool has_text(const Json& p, const char* key) {
    const Json* v = json_get(p, key);
    return v && !v->is_null() && !(v->is_string() && trim(v->get<std::string>()).empty());
}

// Resolves `key` in place; answers the resolver's failure text, or "" when fine (or absent).
std::string resolve_in_place(Json& p, const char* key) {
    // Absent or blank keys are left untouched and count as success, so optional path fields pass
    // through.
    if (!has_text(p, key)) return "";
    PathResult r = resolve_user_writable_path(p[key]);
    if (!r) return r.error;
    // The caller's value is replaced by the resolved path string, so the tool only ever sees the
    // resolved form.
    p[key] = r.path.string();
    return "";
}

// `path` and `folder` through the writable-path rule, each when given; without `path` the folder defaults
// to `default_folder` (always, when `always_default_folder`).
std::string resolve_target(Json& p, const char* default_folder, bool always_default_folder) {
    // `path` is resolved first; if it fails, `folder` is neither defaulted nor touched.
    if (auto e = resolve_in_place(p, "path"); !e.empty()) return e;
    // For example, a download given only `path` leaves `folder` unset, while an image search given
    // only `path` still gets `folder` = "downloads".
    if (!has_text(p, "folder") && (always_default_folder || !has_text(p, "path")))
        p["folder"] = default_folder;
    return resolve_in_place(p, "folder");
}

// Cancellation is rethrown so it reaches the task machinery. Other std::exception become a failure
// carrying what(), and non-std exceptions propagate.
template <class Fn> OpResult guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const tasks::TaskCancelledError&) {
        throw;
    } catch (const std::exception& e) {
        return OpResult::failure(e.what());
    }
}

} // namespace

OpResult execute_download_runtime(const Json& payload) {
    return guarded([&] {
        // Working on a copy keeps the in-place path rewriting out of the caller's payload.
        Json p = payload.is_object() ? payload : Json::object();
        if (auto e = resolve_target(p, "downloads", false); !e.empty()) return OpResult::failure(e);
        return download_files(p);
    });
}

OpResult execute_image_search_runtime(const Json& payload) {
    return guarded([&] {
        Json p = payload.is_object() ? payload : Json::object();
        if (auto e = resolve_target(p, "downloads", true); !e.empty()) return OpResult::failure(e);
        return search_web_images(p);
    });
}

OpResult execute_image_generate_runtime(const Json& payload, const WebtoolsServices& services) {
    return guarded([&] {
        Json p = payload.is_object() ? payload : Json::object();
        if (auto e = resolve_target(p, "outputs", false); !e.empty()) return OpResult::failure(e);
        // The configured key only ever goes to the configured address: an action that names its own
        // base_url without its own key runs without one.
        bool own_base_without_key = has_text(p, "base_url") && !has_text(p, "api_key");
        // With its own base_url and no key, the credential lookup is skipped entirely, so none of
        // provider, api_key, base_url or model is filled in.
        if (!own_base_without_key) {
            if (services.image_credentials) {
                Json creds = services.image_credentials(json_str(p, "provider"));
                // Credentials merge only when they carry a non-empty api_key, and each field is
                // filled only where the payload has no text, so payload values win.
                if (creds.is_object() && !json_str(creds, "api_key").empty())
                    for (const char* k : {"provider", "api_key", "base_url", "model"})
                        if (!has_text(p, k) && creds.contains(k)) p[k] = creds[k];
            }
        }
        // The public fallback defaults to on only when the key is absent; an explicit false is
        // kept.
        if (!p.contains("allow_public_fallback")) p["allow_public_fallback"] = true;
        return generate_image_file(p);
    });
}

OpResult execute_browser_task_runtime(const Json& browser_action, const WebtoolsServices& services) {
    return guarded([&] {
        Json task = browser_action.is_object() ? browser_action : Json::object();
        // "steps" is used when it is an array; otherwise "actions" is used, whatever its shape.
        const char* list_key = task.contains("steps") && task["steps"].is_array() ? "steps" : "actions";
        if (task.contains(list_key) && task[list_key].is_array()) {
            for (auto& step : task[list_key]) {
                // Non-object steps are skipped. The first path that fails to resolve aborts before
                // run_task runs.
                if (!step.is_object()) continue;
                for (const char* k : {"path", "save_path", "output_path", "folder"})
                    if (auto e = resolve_in_place(step, k); !e.empty()) return OpResult::failure(e);
            }
        }
        Json result = run_task(task, services);
        // `ok` comes from the result only when it is an object holding "ok"; any other result
        // counts as success.
        bool ok = result.is_object() && result.contains("ok") ? json_bool(result, "ok") : true;
        return OpResult{ok, result};
    });
}

void register_webtools(WebtoolsServices services) {
    // One shared copy serves every capturing handler and lives as long as the last of them.
    auto held = std::make_shared<const WebtoolsServices>(std::move(services));
    actions::register_action_handler(
        "download", [](const actions::HandlerCall& c) { return execute_download_runtime(c.payload); });
    actions::register_action_handler("image_search", [](const actions::HandlerCall& c) {
        return execute_image_search_runtime(c.payload);
    });
    actions::register_action_handler("image_generate", [held](const actions::HandlerCall& c) {
        return execute_image_generate_runtime(c.payload, *held);
    });
    actions::register_action_handler("browser_task", [held](const actions::HandlerCall& c) {
        return execute_browser_task_runtime(c.payload, *held);
    });
    // "interpreter" reaches this handler through the dispatcher's fallbacks; the frame resolved "task".
    actions::register_action_handler("browser", [held](const actions::HandlerCall& c) {
        // The task text is wrapped as a JSON string, and the reply is reported as success whatever
        // run_task returned. Unlike the other handlers, this one is not wrapped in guarded.
        return OpResult::success(run_task(Json(json_str(c.payload, "task")), *held));
    });
}

} // namespace dz::webtools
