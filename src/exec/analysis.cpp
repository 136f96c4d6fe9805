#include "exec/analysis.hpp"

#include "python/code_reader.hpp"
#include "security/policy.hpp"

namespace dz::exec {

Verdict analyze_command(std::string_view command) {
    security::Decision d = security::analyze_command(command);
    return {d.allowed, d.reason};
}

Verdict analyze_python(std::string_view code) {
    security::Decision d = security::analyze_python(code);
    return {d.allowed, d.reason};
}

void install_python_syntax_reader() {
    security::set_python_syntax_reader(&python::read_python_syntax);
}

} // namespace dz::exec
