#include "app/registration.hpp"

#include "actions/register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
}

} // namespace dz::app
