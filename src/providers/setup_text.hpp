#pragma once
// The setup instructions shown per provider on the settings page.
#include <string>

namespace dz::providers {

// `provider_operation_text`: four numbered lines (what to create, where to paste it, model, base address).
std::string provider_operation_text(const std::string& provider);

} // namespace dz::providers
