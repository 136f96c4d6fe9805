/*
 * A process-wide registry, guarded by one mutex, maps names to setting owners, section providers
 * and live-setting get/set pairs, and keeps constants in registration order. A live value read or
 * written before any module registers that name lives in the kept map, which starts from three
 * defaults. Registered getters and setters are copied under the lock and called after it is
 * released, so they may call back into the registry. register_settings publishes three live values
 * as runtime fields, and reset_settings_registry empties every table and restores the kept
 * defaults.
 */
#include "settings/registry_internal.hpp"
#include "tasks/snapshot_registry.hpp"

#include <map>
#include <mutex>

namespace dz::settings {

namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, SettingOwner> owners;
    std::map<std::string, std::function<Json()>> sections;
    std::map<std::string, LiveSetting> live;
    // A vector rather than a map, so registered_constants hands them out in the order of first
    // registration.
    std::vector<std::pair<std::string, std::function<Json()>>> constants;
    // Live values no module has claimed yet, with the values a fresh installation starts from.
    std::map<std::string, Json> kept = initial_kept();

    // Static so that reset_settings_registry can rebuild the same defaults the member initializer
    // uses.
    static std::map<std::string, Json> initial_kept() {
        return {{"MIC_MUTED", false}, {"CAMERA_AI_COOLDOWN", 8}, {"last_camera_ai_time", 0.0}};
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

} // namespace

void register_setting_owner(const std::string& name, SettingOwner owner) {
    std::lock_guard lock(registry().mu);
    // A second registration under the same name replaces the first.
    registry().owners[name] = std::move(owner);
}

void register_settings_section(const std::string& key, std::function<Json()> provider) {
    std::lock_guard lock(registry().mu);
    registry().sections[key] = std::move(provider);
}

void register_live_setting(const std::string& name, LiveSetting setting) {
    std::lock_guard lock(registry().mu);
    registry().live[name] = std::move(setting);
}

void register_setting_constant(const std::string& name, std::function<Json()> value) {
    std::lock_guard lock(registry().mu);
    // Linear search keeps the original position: registering A, B, then A again leaves the order
    // A, B with A's new function.
    for (auto& [k, fn] : registry().constants)
        if (k == name) {
            fn = std::move(value);
            return;
        }
    registry().constants.emplace_back(name, std::move(value));
}

std::function<Json()> section_provider(const std::string& key) {
    std::lock_guard lock(registry().mu);
    auto it = registry().sections.find(key);
    // An empty std::function marks an unknown key, so callers must test it before calling.
    return it == registry().sections.end() ? std::function<Json()>() : it->second;
}

std::optional<SettingOwner> setting_owner(const std::string& name) {
    std::lock_guard lock(registry().mu);
    auto it = registry().owners.find(name);
    // An owner registered without a save function counts as no owner at all.
    if (it == registry().owners.end() || !it->second.save) return std::nullopt;
    return it->second;
}

Json live_setting_value(const std::string& name) {
    LiveSetting owner;
    {
        std::lock_guard lock(registry().mu);
        if (auto it = registry().live.find(name); it != registry().live.end())
            owner = it->second;
        else if (auto k = registry().kept.find(name); k != registry().kept.end())
            return k->second;
        else
            return Json();
    }
    // Once a live entry exists, a kept value under the same name is no longer consulted; an entry
    // without a getter yields null Json.
    return owner.get ? owner.get() : Json();
}

void set_live_setting(const std::string& name, const Json& value) {
    LiveSetting owner;
    {
        std::lock_guard lock(registry().mu);
        if (auto it = registry().live.find(name); it != registry().live.end())
            owner = it->second;
        else {
            // Not handed over when an owner registers later: that owner's getter shadows this
            // value.
            registry().kept[name] = value;
            return;
        }
    }
    // An owner without a setter drops the value silently.
    if (owner.set) owner.set(value);
}

std::vector<std::pair<std::string, std::function<Json()>>> registered_constants() {
    std::lock_guard lock(registry().mu);
    // Returns a copy, so callers can run the functions without holding the lock.
    return registry().constants;
}

void register_settings() {
    // Each lambda looks the value up at call time, so it follows later registrations and writes.
    tasks::register_runtime_field("mic_muted", [] { return live_setting_value("MIC_MUTED"); });
    tasks::register_runtime_field("camera_ai_cooldown",
                                  [] { return live_setting_value("CAMERA_AI_COOLDOWN"); });
    tasks::register_runtime_field("last_camera_ai_time",
                                  [] { return live_setting_value("last_camera_ai_time"); });
}

void reset_settings_registry() {
    std::lock_guard lock(registry().mu);
    Registry& r = registry();
    r.owners.clear();
    r.sections.clear();
    r.live.clear();
    r.constants.clear();
    r.kept = Registry::initial_kept();
}

} // namespace dz::settings
