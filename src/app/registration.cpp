#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/safety_register.hpp"
#include "app/conversation_wiring.hpp"
#include "exec/register.hpp"
#include "memory/register.hpp"
#include "providers/register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_safety();
    exec::register_exec();
    memory::register_memory();
    providers::register_providers();
    wire_conversation();
}

} // namespace dz::app
