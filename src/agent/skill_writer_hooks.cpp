#include "agent/skill_writer_hooks.hpp"

#include <mutex>

namespace dz::agent {

namespace {
std::mutex g_mu;
SkillCreator g_creator;
UsableSkillLookup g_lookup;
LibInterfacesText g_interfaces;
} // namespace

void set_skill_creator(SkillCreator fn) {
    std::lock_guard lock(g_mu);
    g_creator = std::move(fn);
}

void set_usable_skill_lookup(UsableSkillLookup fn) {
    std::lock_guard lock(g_mu);
    g_lookup = std::move(fn);
}

void set_lib_interfaces_text(LibInterfacesText fn) {
    std::lock_guard lock(g_mu);
    g_interfaces = std::move(fn);
}

OpResult create_skill_via_library(const Json& request) {
    SkillCreator fn;
    {
        std::lock_guard lock(g_mu);
        fn = g_creator;
    }
    if (!fn) return OpResult::failure(std::string(SKILL_CREATE_NOT_AVAILABLE));
    return fn(request);
}

bool usable_active_skill_exists(std::string_view name) {
    UsableSkillLookup fn;
    {
        std::lock_guard lock(g_mu);
        fn = g_lookup;
    }
    return fn ? fn(name) : false;
}

std::optional<std::string> fresh_lib_interfaces_text() {
    LibInterfacesText fn;
    {
        std::lock_guard lock(g_mu);
        fn = g_interfaces;
    }
    if (!fn) return std::nullopt;
    return fn();
}

} // namespace dz::agent
