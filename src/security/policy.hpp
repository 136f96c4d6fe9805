#pragma once
// The security policy (security_policy.json) and its checks. Every check answers (allowed, reason).
#include "core/json.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace dz::security {

struct Decision {
    bool allowed = true;
    std::string reason;
    explicit operator bool() const { return allowed; }
};

Json load_security_policy();            // normalised policy; repairs the file when needed
Json save_security_policy(const Json&); // normalised and saved; answers the saved policy
Decision is_tool_allowed(std::string_view tool);
Decision check_tool_permission(const Json& action); // `_check_tool_permission`
Decision analyze_command(std::string_view command);
Decision analyze_python(std::string_view code);
bool is_protected_path(const std::filesystem::path& p);
// Moves an item into the quarantine folder; answers the summary record or a failure text.
OpResult move_to_quarantine(const std::filesystem::path& p, std::string_view reason = "");

// Installs the policy's protection rule into the writable-path rule of the core.
void register_security();

} // namespace dz::security
