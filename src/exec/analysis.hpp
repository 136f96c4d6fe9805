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

// Lets the policy's Python analysis read code with the embedded interpreter (register_exec does it).
void install_python_syntax_reader();
Verdict analyze_command(std::string_view command);
Verdict analyze_python(std::string_view code);

} // namespace dz::exec
