#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/safety_register.hpp"
#include "actions/workflow_register.hpp"
#include "exec/files_register.hpp"
#include "exec/register.hpp"
#include "memory/register.hpp"
#include "exec/analysis.hpp"
#include "providers/register.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"

namespace dz::app {

namespace {

// Every command, piece of code and tool-wrapping helper is checked by the security policy where it runs,
// not only in the dispatcher.
void wire_security_into_execution() {
    exec::set_command_analyzer([](std::string_view text) {
        auto d = security::analyze_command(text);
        return exec::Verdict{d.allowed, d.reason};
    });
    exec::set_python_analyzer([](std::string_view code) {
        auto d = security::analyze_python(code);
        return exec::Verdict{d.allowed, d.reason};
    });
    python::set_tool_check([](std::string_view tool) {
        auto d = security::is_tool_allowed(tool);
        return std::make_pair(d.allowed, d.reason);
    });
}

} // namespace

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_safety();
    actions::register_workflow_runner();
    exec::register_exec();
    exec::register_files();
    memory::register_memory();
    providers::register_providers();
    wire_security_into_execution();
}

} // namespace dz::app
