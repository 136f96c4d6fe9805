#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/safety_register.hpp"
#include "agent/multi_agent_register.hpp"
#include "app/shutdown.hpp"
#include "app/startup.hpp"
#include "exec/register.hpp"
#include "memory/register.hpp"
#include "pipeline/recovery_register.hpp"
#include "pipeline/recovery_supervisor.hpp"
#include "providers/register.hpp"

namespace dz::app {

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_safety();
    exec::register_exec();
    memory::register_memory();
    providers::register_providers();
    agent::register_multi_agent();
    pipeline::register_recovery();
    add_startup_step("recovery supervisor", [] { pipeline::start_recovery_supervisor(); });
    // A ticket still running must not hold up the exit timer that follows the shutdown steps.
    add_shutdown_step([] { pipeline::stop_recovery_supervisor(0.5); });
}

} // namespace dz::app
