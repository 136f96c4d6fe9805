/*
 * Registers the skills and writes the starter skills, the skill file and the external skills
 * folder; any failure there is logged as a warning and does not stop the rest. It then exposes two
 * prompt texts as context sources and queues the loading of the external libraries as a start-up
 * step.
 */
#include "app/skills_wiring.hpp"

#include "agent/routing/context_bundle.hpp"
#include "app/startup.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "skills/library.hpp"
#include "skills/openclaw.hpp"
#include "skills/operations.hpp"
#include "skills/register.hpp"
#include "skills/skill_rules.hpp"
#include "skills/starter.hpp"

namespace dz::app {

void wire_skills() {
    skills::register_skills();
    // A throw skips the remaining file steps, but the context sources and start-up step below are
    // still registered.
    try {
        for (const auto& folder : skills::ensure_starter_skills())
            log_info("[SKILL_RUNTIME] starter skill written: " + folder, "skill");
        skills::ensure_skill_file();
        // With an error code, `create_directories` does not throw, and a failure here is not
        // reported.
        std::error_code ec;
        std::filesystem::create_directories(skills::openclaw_skills_dir(), ec);
    } catch (const std::exception& e) {
        log_exception_safe("SKILL_RUNTIME", e, "skill", "WARN");
    }

    agent::set_context_source("lib_interfaces", [] { return Json(skills::get_lib_interfaces_text(true)); });
    agent::set_context_source("skill_spec", [] { return Json(skills::load_skill_spec_text(true)); });

    add_startup_step("skill libraries", [] { skills::refresh_external_libs(); });
}

} // namespace dz::app
