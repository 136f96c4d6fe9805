#pragma once
// Shared set-up of the skill tests: a private runtime (BASE, data folder, work root, HOME), the action
// handlers the skills reach, the skills module registered, and the skill tables forgotten between tests.
#include "core/json.hpp"
#include "core/log.hpp"
#include "exec/files_register.hpp"
#include "exec/register.hpp"
#include "skills/catalog.hpp"
#include "skills/library.hpp"
#include "skills/register.hpp"
#include "support/temp_runtime.hpp"
#include "tasks/task_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace dz::skills::test {

namespace fs = std::filesystem;

class SkillsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rt = std::make_unique<dz::testing::TempRuntime>();
        dz::set_console_echo(false);
        exec::register_exec();
        exec::register_files();
        register_skills();
        invalidate_skill_tables();
        forget_archive_cache();
        set_skill_load_timeout(0);
        tasks::clear_current_task_stop();
    }

    void TearDown() override {
        tasks::clear_current_task_stop();
        set_skill_load_timeout(0);
        invalidate_skill_tables();
        forget_archive_cache();
        rt.reset();
    }

    // Writes BASE/{folder}/{file} (and read.txt when a readme is given).
    fs::path skill(const std::string& folder, const std::string& file, const std::string& code,
                   const std::string& readme = "") const {
        fs::path p = rt->write(rt->base / folder / file, code);
        if (!readme.empty()) rt->write(rt->base / folder / "read.txt", readme);
        return p;
    }

    static const ManifestEntry* entry(const Tables& t, const std::string& folder) {
        for (const auto& e : t->meta)
            if (e.folder == folder) return &e;
        return nullptr;
    }

    std::unique_ptr<dz::testing::TempRuntime> rt;
};

} // namespace dz::skills::test
