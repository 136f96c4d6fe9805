#pragma once
// Ready payloads of the direct intent router (internal to the agent module).
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::agent::shortcuts {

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
Json youtube_search(std::string_view query);
Json song_open(std::string_view query);
Json product_site_lookup();
Json food_report(std::string path);

} // namespace dz::agent::shortcuts
