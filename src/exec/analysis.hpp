#pragma once
// The security analyses applied to every command and every piece of code before it runs: the policy's
// command and Python analyses against the current policy file.
#include <string>
#include <string_view>

namespace dz::exec {

struct Verdict {
    bool allowed = true;
    std::string reason;
};

Verdict analyze_command(std::string_view command);
Verdict analyze_python(std::string_view code);

} // namespace dz::exec
