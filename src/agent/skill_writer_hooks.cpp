/*
 * Holds the three operations the skills module installs and answers for them. Each setter stores a
 * function in its own slot, and each caller copies the function out of that slot and calls it.
 * When nothing was installed, the caller falls back to a failure, to false or to nullopt. The
 * slots are independent, so the setters can run in any order.
 */
#include "agent/skill_writer_hooks.hpp"

#include "core/hook_slot.hpp"

namespace dz::agent {

namespace {
HookSlot<SkillCreator> g_creator;
HookSlot<UsableSkillLookup> g_lookup;
HookSlot<LibInterfacesText> g_interfaces;
} // namespace

void set_skill_creator(SkillCreator fn) {
    g_creator.set(std::move(fn));
}

void set_usable_skill_lookup(UsableSkillLookup fn) {
    g_lookup.set(std::move(fn));
}

void set_lib_interfaces_text(LibInterfacesText fn) {
    g_interfaces.set(std::move(fn));
}

OpResult create_skill_via_library(const Json& request) {
    SkillCreator fn = g_creator.get();
    if (!fn) return OpResult::failure(std::string(SKILL_CREATE_NOT_AVAILABLE));
    return fn(request);
}

bool usable_active_skill_exists(std::string_view name) {
    UsableSkillLookup fn = g_lookup.get();
    // An unset lookup answers false, so a name counts as usable only when an installed lookup says
    // so.
    return fn ? fn(name) : false;
}

std::optional<std::string> fresh_lib_interfaces_text() {
    LibInterfacesText fn = g_interfaces.get();
    if (!fn) return std::nullopt;
    return fn();
}

} // namespace dz::agent
