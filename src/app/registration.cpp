#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/workflow_register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_workflow_runner();
}

} // namespace dz::app
