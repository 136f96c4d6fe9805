/*
 * Keeps one process-wide fallback builder behind a mutex. build_local_task_fallback copies the
 * builder out under the lock and calls it without the lock held, so a slow builder does not block
 * set_local_fallback_builder. A null or empty-object result counts as no payload.
 */
#include "agent/local_fallback.hpp"

#include "agent/request_terms.hpp"
#include "core/text.hpp"

#include <mutex>

namespace dz::agent {

namespace {
std::mutex g_mu;
LocalFallbackBuilder g_builder;
} // namespace

void set_local_fallback_builder(LocalFallbackBuilder builder) {
    std::lock_guard lock(g_mu);
    g_builder = std::move(builder);
}

std::optional<Json> build_local_task_fallback(std::string_view event_type, const Json& event_data) {
    LocalFallbackBuilder builder;
    {
        std::lock_guard lock(g_mu);
        builder = g_builder;
    }
    if (!builder) return std::nullopt;
    std::optional<Json> payload = builder(event_type, event_data);
    if (payload && (payload->is_null() || (payload->is_object() && payload->empty()))) return std::nullopt;
    return payload;
}

// True as soon as any 3-D or STL term is found among the lowered request words. Otherwise it
// checks the payload: the workflow name, or the top-level name when there is no workflow, must
// begin with "local_stl_".
bool should_prefer_local_fallback(std::string_view request, const Json& payload) {
    // An ".stl" file name leaves "stl" among the request words.
    const std::string words = lowered_words(request);
    for (std::string_view t : {"stl", "立方體", "cube", "3d"})
        if (contains_term(words, t)) return true;
    if (!payload.is_object()) return false;
    const Json* wf = json_get(payload, "workflow");
    const std::string name = wf ? json_str(*wf, "name") : json_str(payload, "name");
    return name.starts_with("local_stl_");
}

} // namespace dz::agent
