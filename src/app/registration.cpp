#include "app/registration.hpp"

#include "actions/register.hpp"
#include "actions/safety_register.hpp"
#include "actions/workflow_register.hpp"
#include "agent/multi_agent_register.hpp"
#include "app/conversation_wiring.hpp"
#include "app/remote_wiring.hpp"
#include "app/scheduling_wiring.hpp"
#include "app/shutdown.hpp"
#include "app/skills_wiring.hpp"
#include "app/startup.hpp"
#include "exec/analysis.hpp"
#include "exec/files_register.hpp"
#include "exec/register.hpp"
#include "memory/register.hpp"
#include "pipeline/recovery_register.hpp"
#include "pipeline/recovery_supervisor.hpp"
#include "providers/health.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/register.hpp"
#include "providers/runtime_status.hpp"
#include "python/helpers.hpp"
#include "security/policy.hpp"
#include "web/web_control.hpp"

namespace dz::app {

namespace {} // namespace

// Every command, piece of code and tool-wrapping helper is checked by the security policy where it runs,
// not only in the dispatcher.
void register_safety_wiring() {
    actions::register_safety();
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

namespace {

// Fields of the console's status object that other modules own.
void wire_web_status() {
    web::register_status_field("ai_provider", [] { return Json(providers::get_active_ai_runtime().first); });
    web::register_status_field("ai_model", [] { return Json(providers::get_active_ai_runtime().second); });
    web::register_status_field("provider_health_summary", [] {
        Json snap = providers::provider_health_snapshot(6);
        Json rows = snap.value("providers", Json::array());
        return Json{{"count", rows.size()}, {"providers", rows}};
    });
    web::register_status_field("provider_key_diagnostics",
                               [] { return providers::collect_provider_key_diagnostics(); });
    web::register_status_field("ai_error_summary", [] { return providers::get_ai_runtime_error_summary(); });
    // The local servers come from the detection round, which is refreshed at most every 12 s.
    web::register_status_field("local_models", [] { return providers::detect_local_chat_providers(false); });
    web::register_status_field("recovery_summary", [] {
        Json summary = pipeline::recovery_summary();
        Json pending = summary.value("pending", Json::array());
        if (pending.size() > 6) pending.erase(pending.begin() + 6, pending.end());
        return Json{{"count", summary.value("pending_count", 0)}, {"items", pending}};
    });
    web::register_web_file_ensurer([] { providers::ensure_provider_health_file(); });
    web::register_web_file_ensurer([] { providers::ensure_ai_runtime_status_file(); });
}

} // namespace

void register_all_modules() {
    // One line per module; each installs its handlers, hooks and snapshot sections.
    actions::register_actions();
    actions::register_workflow_runner();
    exec::register_exec();
    exec::register_files();
    memory::register_memory();
    providers::register_providers();
    agent::register_multi_agent();
    wire_skills();
    pipeline::register_recovery();
    register_safety_wiring();
    wire_web_status();
    add_startup_step("recovery supervisor", [] { pipeline::start_recovery_supervisor(); });
    // A ticket still running must not hold up the exit timer that follows the shutdown steps.
    add_shutdown_step([] { pipeline::stop_recovery_supervisor(0.5); });
    wire_scheduling();
    wire_conversation();
    wire_remote();
}

} // namespace dz::app
