#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/safety_register.hpp"
#include "actions/workflow_register.hpp"
#include "exec/files_register.hpp"
#include "exec/register.hpp"
#include "memory/register.hpp"
#include "providers/register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_safety();
    actions::register_workflow_runner();
    exec::register_exec();
    exec::register_files();
    memory::register_memory();
    providers::register_providers();
}

} // namespace dz::app
