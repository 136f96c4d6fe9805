#pragma once
// The security analyses applied to every command and every piece of code before it runs. The security
// module installs its checks at start-up; until then everything is allowed.
#include <functional>
#include <string>
#include <string_view>

namespace dz::exec {

struct Verdict {
    bool allowed = true;
    std::string reason;
};
using Analyzer = std::function<Verdict(std::string_view)>;

void set_command_analyzer(Analyzer analyzer); // nullptr: allow everything
void set_python_analyzer(Analyzer analyzer);
Verdict analyze_command(std::string_view command);
Verdict analyze_python(std::string_view code);

} // namespace dz::exec
