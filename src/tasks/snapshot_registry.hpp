#pragma once
// Sections of the agent-state snapshot and runtime values come from the modules that own them.
// A module registers a provider at start-up; an unregistered section reports its defaults.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::tasks {

// Replaces the whole section `name` ("schedule", "esp_inbox", "libs", ...) with what `provider` returns.
void register_snapshot_section(const std::string& name, std::function<Json()> provider);
// Fills individual fields of the "runtime" section ("command_sessions", "last_ai_provider_used", ...).
void register_runtime_field(const std::string& field, std::function<Json()> provider);

// Fills a section of the dashboard state ("self_improvement": {"count", "recent"}).
void register_dashboard_section(const std::string& name, std::function<Json()> provider);
// Forgets every registered provider (tests).
void clear_snapshot_registry();

} // namespace dz::tasks
