/*
 * Holds one in-memory record of the agent's current activity, replaced as a whole under a mutex.
 * `set_ai_activity` trims its inputs and fills in defaults. A blank phase becomes "idle" and a
 * blank summary the same default as at start. The request is cut to 240 by `short_text` and the
 * time stamped. `clear_ai_activity` is set with phase "idle", and readers get a copy.
 */
#include "core/activity.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <mutex>

namespace dz {

namespace {
std::mutex g_activity_lock; // guards g_activity
Json g_activity =
    Json{{"phase", "idle"}, {"summary", "待命"}, {"detail", ""}, {"request", ""}, {"updated_at", ""}};
} // namespace

Json set_ai_activity(std::string_view phase, std::string_view summary, std::string_view detail,
                     std::string_view request_text) {
    std::string p = trim(phase), s = trim(summary);
    // The record is built before locking, so the lock covers only the swap.
    Json state = Json::object();
    state["phase"] = p.empty() ? "idle" : p;
    state["summary"] = s.empty() ? "待命" : s;
    state["detail"] = trim(detail);
    state["request"] = short_text(std::string_view(trim(request_text)), 240);
    state["updated_at"] = timestamp();
    std::lock_guard lock(g_activity_lock);
    g_activity = state;
    return state;
}

Json clear_ai_activity(std::string_view summary) {
    return set_ai_activity("idle", summary, "", "");
}

Json get_ai_activity() {
    std::lock_guard lock(g_activity_lock);
    return g_activity;
}

} // namespace dz
