/*
 * Maps alias action names to their canonical type by a linear scan of a fixed table. Matching is
 * exact, so names must arrive already lower-cased and trimmed.
 */
#include "security/action_aliases.hpp"

#include <array>
#include <utility>

namespace dz::security {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kAliases = {{
    {"shell", "command"},
    {"cmd", "command"},
    {"run_app", "run"},
    {"run_program", "run"},
    {"call_skill", "lib_call"},
    {"use_skill", "lib_call"},
    {"function_call", "lib_call"},
    {"reminder", "alarm"},
    {"set_alarm", "alarm"},
}};

} // namespace

std::optional<std::string_view> action_type_for_alias(std::string_view name) {
    for (const auto& [given, canonical] : kAliases)
        if (name == given) return canonical;
    return std::nullopt;
}

} // namespace dz::security
