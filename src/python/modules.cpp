/*
 * Forwards kept-module work to the interpreter plugin: each call fetches the entry through
 * interpreter_api, which loads the plugin on first use, and answers a missing interpreter with an
 * error text, nullopt or nothing instead of throwing. Raw module objects from the plugin are
 * wrapped in shared handles that give them back through the plugin's release_object. Before-run
 * hooks sit in a name-keyed map under their own mutex.
 */
#include "python/modules.hpp"

#include "python/interpreter_api.hpp"

#include <map>
#include <mutex>

namespace dz::python {

namespace {

std::mutex g_hooks_mu;
std::map<std::string, std::function<void()>>& before_run_hooks() {
    // Allocated and never deleted, so the map is still there during static destruction.
    static auto* hooks = new std::map<std::string, std::function<void()>>();
    return *hooks;
}

ModuleHandle wrap(const InterpreterApi* api, void* object) {
    if (!object) return nullptr;
    // The api is captured so that the last handle copy releases the object through the same
    // plugin; a null object stays a null handle.
    return ModuleHandle(object, [api](void* p) { api->release_object(p); });
}

} // namespace

ModuleLoad load_module(const std::string& unique_name, const std::string& file_path,
                       const std::string& source) {
    std::string error;
    const InterpreterApi* api = interpreter_api(&error);
    if (!api) {
        ModuleLoad out;
        out.error = error;
        return out;
    }
    void* module = nullptr;
    ModuleLoad out = api->load_module(unique_name, file_path, source, &module);
    // Wrapped even when the source failed, since the module keeps what ran before the error.
    out.module = wrap(api, module);
    return out;
}

ModuleCall call_module_function(const ModuleHandle& module, const std::string& function, const Json& args,
                                const Json& kwargs) {
    std::string error;
    const InterpreterApi* api = interpreter_api(&error);
    if (!api || !module) {
        ModuleCall out;
        out.error = api ? "module not loaded" : error;
        return out;
    }
    return api->call_module(module.get(), function, args, kwargs);
}

void publish_libraries(const std::vector<std::pair<std::string, ModuleHandle>>& aliases) {
    const InterpreterApi* api = interpreter_api();
    if (!api) return;
    std::vector<std::pair<std::string, void*>> raw;
    raw.reserve(aliases.size());
    for (const auto& [alias, handle] : aliases)
        if (handle) raw.emplace_back(alias, handle.get());
    api->publish_libraries(raw);
}

void interrupt_thread(unsigned long thread_id) {
    if (const InterpreterApi* api = interpreter_api()) api->interrupt_thread(thread_id);
}

std::optional<std::vector<std::string>> top_level_definitions(std::string_view source) {
    const InterpreterApi* api = interpreter_api();
    if (!api) return std::nullopt;
    return api->top_level_definitions(source);
}

void add_before_run_hook(const std::string& name, std::function<void()> hook) {
    std::lock_guard lk(g_hooks_mu);
    before_run_hooks()[name] = std::move(hook);
}

void run_before_run_hooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lk(g_hooks_mu);
        for (const auto& [name, hook] : before_run_hooks())
            hooks.push_back(hook);
    }
    // The hooks are copied under the lock and run after it is released, in name order, so a hook
    // may itself add hooks.
    for (const auto& hook : hooks)
        hook();
}

} // namespace dz::python
