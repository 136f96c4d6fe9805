/*
 * Registers the provider file name as secret and adds two runtime fields whose lambdas read the
 * last provider and model used when called, not at registration.
 */
#include "providers/register.hpp"

#include "core/json_store.hpp"
#include "providers/chat.hpp"
#include "tasks/snapshot_registry.hpp"

namespace dz::providers {

void register_providers() {
    register_secret_file_name("apikey.json");
    tasks::register_runtime_field("last_ai_provider_used",
                                  [] { return Json(last_ai_provider_used().first); });
    tasks::register_runtime_field("last_ai_model_used", [] { return Json(last_ai_provider_used().second); });
}

} // namespace dz::providers
