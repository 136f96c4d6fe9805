// The files the console's panels read are there once start-up has prepared them, before any request.
#include "app/registration.hpp"
#include "core/json_store.hpp"
#include "support/temp_runtime.hpp"
#include "web/web_control.hpp"

#include <gtest/gtest.h>

TEST(StartupFiles, WebFilesIncludeTheProviderStateFiles) {
    dz::testing::TempRuntime rt;
    // Modules are registered before ensure_web_files runs, and the loop then checks that each
    // panel file exists in the temporary data directory.
    dz::app::register_all_modules();
    dz::web::ensure_web_files();
    for (const char* name :
         {"tasks.txt", "task_reminders.json", "agent_task_state.json", "self_improvement.json",
          "skill_catalog.json", "web_security.json", "provider_health.json", "ai_runtime_status.json"})
        EXPECT_TRUE(std::filesystem::exists(rt.data / name)) << name;
    // Existing is not enough for provider_health.json: it must hold a providers object and a
    // history array.
    const dz::Json health = dz::load_json(rt.data / "provider_health.json");
    EXPECT_TRUE(health.value("providers", dz::Json()).is_object()) << health;
    EXPECT_TRUE(health.value("history", dz::Json()).is_array()) << health;
}
