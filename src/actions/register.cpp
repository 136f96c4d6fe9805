/*
 * Hands the task layer the reader it uses to take the actions payload from a final payload.
 */
#include "actions/register.hpp"

#include "actions/dispatcher.hpp"
#include "tasks/task_store.hpp"

namespace dz::actions {

void register_actions() {
    tasks::set_final_payload_reader([](const Json& p) { return extract_actions_payload(p); });
}

} // namespace dz::actions
