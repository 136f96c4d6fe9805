#include "app/registration.hpp"

#include "actions/dispatch/safety_register.hpp"
#include "actions/workflow/workflow_register.hpp"
#include "app/remote_wiring.hpp"
#include "app/scheduling_wiring.hpp"
#include "app/shutdown.hpp"
#include "app/skills_wiring.hpp"
#include "app/startup.hpp"
#include "app/wiring.hpp"
#include "exec/files_register.hpp"
#include "exec/register.hpp"
#include "mcp/config.hpp"
#include "mcp/register.hpp"
#include "memory/register.hpp"
#include "office/office_runtime.hpp"
#include "pipeline/recovery_supervisor.hpp"
#include "providers/chat.hpp"
#include "providers/health.hpp"
#include "providers/key_diagnostics.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/provider_table.hpp"
#include "providers/register.hpp"
#include "providers/runtime_status.hpp"
#include "settings/advanced_settings.hpp"
#include "tables/table_ops.hpp"
#include "web/web_control.hpp"
#include "webtools/register.hpp"
#include "webtools/settings.hpp"

#include <cstdlib>

namespace dz::app {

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

// The remote addresses of the web tools can be pointed elsewhere (a mirror, or a loopback site in tests)
// through the environment; unset or empty variables keep the built-in addresses.
void apply_webtools_environment() {
    webtools::WebtoolsSettings s = webtools::webtools_settings();
    const std::pair<const char*, std::string*> table[] = {
        {"DOZUDE_WEB_SEARCH_URL", &s.web_search_base},
        {"DOZUDE_IMAGE_SEARCH_URL", &s.bing_images_base},
        {"DOZUDE_DDG_IMAGES_URL", &s.ddg_images_base},
        {"DOZUDE_IMAGES_API_URL", &s.images_api_base},
        {"DOZUDE_TEXT_TO_IMAGE_URL", &s.public_images_base},
        {"DOZUDE_PUBLIC_SEARCH_URL", &s.public_search_base},
    };
    for (const auto& [name, field] : table)
        if (const char* value = std::getenv(name); value && *value) *field = value;
    webtools::set_webtools_settings(s);
}

void wire_webtools() {
    apply_webtools_environment();
    webtools::register_webtools(webtools_services());
}

} // namespace

void register_all_modules() {
    // One line per module; each registers its handlers, helpers, routes and snapshot sections.
    actions::register_workflow_runner();
    exec::register_exec();
    exec::register_files();
    memory::register_memory();
    office::register_office();
    tables::register_tables();
    wire_webtools();
    mcp::register_mcp();
    settings::register_setting_owner("MCP_SERVERS_CONFIG", {.save = [](const Json& value) {
                                         try {
                                             mcp::save_mcp_config_file(mcp::mcp_servers_file(), value);
                                             return settings::SettingResult{true, "MCP settings saved"};
                                         } catch (const std::exception& e) {
                                             return settings::SettingResult{false, e.what()};
                                         }
                                     }});
    // Command servers run only while a request waits; any still running at exit are ended with the agent.
    add_shutdown_step([] { mcp::stop_mcp_servers(); });
    providers::register_providers();
    wire_skills();
    actions::register_safety();
    wire_web_status();
    register_quit_route();
    settings::register_settings();
    add_startup_step("recovery supervisor", [] { pipeline::start_recovery_supervisor(); });
    // A ticket still running must not hold up the exit timer that follows the shutdown steps.
    add_shutdown_step([] { pipeline::stop_recovery_supervisor(0.5); });
    wire_scheduling();
    wire_remote();
}

} // namespace dz::app
