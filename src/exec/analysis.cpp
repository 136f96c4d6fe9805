/*
 * Thin adapters that run the security policy's command and Python analyses and copy each
 * decision's allowed flag and reason into a Verdict.
 */
#include "exec/analysis.hpp"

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

} // namespace dz::exec
