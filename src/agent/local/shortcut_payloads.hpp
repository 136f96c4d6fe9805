#pragma once
// Ready payloads of the direct intent router (internal to the agent module).
#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz::agent {

// Single rules of the direct intent router, for the local workflows that share their conditions.
enum class DirectRule {
    full_repair,
    skill_doctor,
    package_install,
    program_install,
    command_prefix,
    python_prefix
};
std::optional<Json> try_direct_rule(DirectRule rule, std::string_view request,
                                    const Json& event_data = Json::object());

// The ESP device a request means: the event data's `device`, else `name`, else "esp32".
std::string esp_device_name(const Json& event_data);

// The request words name an ESP board: "esp", "esp32", "esps" as a whole word.
bool mentions_esp(std::string_view request_words);

// This machine's command for an intent that ends something: "end_task_manager", "end_edge", "shutdown".
std::string platform_command(std::string_view intent);

} // namespace dz::agent

namespace dz::agent::shortcuts {

// A workflow step {id, label, action} and an action {type, type: fields}.
Json step(std::string_view id, std::string_view label, Json action);
Json typed(std::string_view type, Json fields);
Json screenshot(std::string_view path);
Json file_exists(std::string_view path);

Json message(std::string text);
Json command(std::string command_text);
Json python(std::string code);
Json run_target(std::string target);

Json full_runtime_bootstrap(bool auto_fix);
Json skill_and_runtime_doctor(bool auto_fix);
// `packages` already cleaned; `package_id` as given.
Json install_packages(const std::vector<std::string>& packages);
Json install_program(std::string package_id);
// The direct alarm of `parse_direct_alarm_request`, then "已設定 AI 鬧鐘：{time} {message}" once it is set.
Json alarm(const Json& alarm);
// An ESP digital write, then the confirmation once it went out.
Json esp_switch(std::string device, bool on);
Json remember(std::string text);
// Ping 8.8.8.8 and save its output at `output_path`; the workflow runner writes the file, so the path
// never becomes part of a shell line.
Json ping_and_save(std::string output_path, std::string cwd);
// The two steps of that workflow, with their ids: the ping (its failure does not stop the workflow) and the
// save.
Json ping_steps(std::string_view ping_id, std::string_view ping_label, std::string output_path,
                std::string cwd);
Json youtube_search(std::string_view query);
Json song_open(std::string_view query);
Json product_site_lookup();
Json food_report(std::string path);

} // namespace dz::agent::shortcuts
