// Plugin look-up through DOZUDE_PLUGIN_DIR: a present plugin's entry is found, a missing plugin or entry
// is reported with the texts the callers show.
#include "platform/plugins.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(Plugins, EntriesAreFoundAndMissingOnesReported) {
    // A real shared library stands in for a plugin: a copy of the C maths library under a plugin's name.
    const fs::path dir = fs::temp_directory_path() / ("dz_plugins_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libm.so.6", dir / "libdozude_probe_math.so",
                  fs::copy_options::overwrite_existing);
    setenv("DOZUDE_PLUGIN_DIR", dir.c_str(), 1);
    struct Case {
        const char* file;
        const char* symbol;
        bool found;
        std::string error;
    };
    const Case cases[] = {
        {"libdozude_probe_math.so", "cos", true, ""},
        {"libdozude_probe_math.so", "dz_no_such_entry", false,
         "plugin libdozude_probe_math.so has no entry dz_no_such_entry"},
        {"libdozude_probe_absent.so", "cos", false,
         "plugin libdozude_probe_absent.so not found (looked in " + dir.string() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.symbol);
        std::string error;
        void* sym = dz::platform::plugin_symbol(c.file, c.symbol, &error);
        EXPECT_EQ(sym != nullptr, c.found);
        EXPECT_EQ(error, c.error);
    }
    // The outcome of the first look-up is kept: the plugin put in place afterwards is not loaded.
    fs::copy_file(dir / "libdozude_probe_math.so", dir / "libdozude_probe_absent.so");
    std::string error;
    EXPECT_EQ(dz::platform::plugin_symbol("libdozude_probe_absent.so", "cos", &error), nullptr);
    EXPECT_NE(error.find("not found"), std::string::npos) << error;
    unsetenv("DOZUDE_PLUGIN_DIR");
    fs::remove_all(dir);
}

} // namespace
