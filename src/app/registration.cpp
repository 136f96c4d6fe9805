#include "app/registration.hpp"

#include "actions/register.hpp"
#include "exec/files_register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    exec::register_files();
}

} // namespace dz::app
