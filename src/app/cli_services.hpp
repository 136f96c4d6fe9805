#pragma once
// What command-line mode asks of the subsystems above the dispatcher. Each subsystem installs its entry in
// its register function; a mode whose entry is missing answers the error document.
#include "core/json.hpp"

#include <functional>
#include <string>

namespace dz::app {

struct CliServices {
    std::function<OpResult()> list_skills; // the skill catalog
    std::function<OpResult(const std::string& skill, const std::string& function, const Json& args,
                           const Json& kwargs)>
        call_skill; // a skill function call
    std::function<OpResult(const std::string& skill)> inspect_skill;
    std::function<Json(const std::string& prompt, bool execute)> run_prompt; // the reply document
    std::function<void(const std::string& provider)> select_provider;        // unknown names are ignored
    std::function<void()> ensure_config_files; // provider, Telegram, remote-channel and MCP files
};

CliServices& cli_services();

} // namespace dz::app
