#pragma once
// Per-provider key diagnostics: how many keys are configured, usable and cooling down. Keys are counted,
// never shown.
#include "core/json.hpp"

#include <string>

namespace dz::providers {

// `collect_provider_key_diagnostics`: one row per provider of the file, in name order:
// {provider, active, model, configured_keys, available_keys, cooling_keys, cooldown_wait_sec, base_url}.
Json collect_provider_key_diagnostics(const Json* file = nullptr);

// `format_provider_key_diagnostics`: "* groq: model=..., keys=1/3, cooling=2(840s); - openai: ..." (at most
// `limit` rows).
std::string format_provider_key_diagnostics(const Json& rows, int limit = 8);

// Both steps on the current file.
std::string provider_key_diagnostics_line();

} // namespace dz::providers
