// Skill names: folder and module normalisation, the slug of imported skills, which folder names discovery
// may load, and the usability test that decides whether a skill counts as written.
#include "skills/library.hpp"
#include "skills/names.hpp"

#include <gtest/gtest.h>

namespace dz::skills {
namespace {

// Checks the skill-name helpers one row at a time against tables: the folder and module
// normalisers, the openclaw slug, the plain-folder test used by discovery, and the usability test
// on skill metadata. Each row pairs an input with its expected result. Each expectation streams
// the input, so a failure names the row. In the first table an empty expected string means the
// call must throw std::invalid_argument.
TEST(SkillNames, FolderAndModuleNames) {
    struct Case {
        const char* name;
        const char* folder; // empty: "skill name required"
        const char* module; // empty: "module name required"
    } cases[] = {
        {"My Weather-Tool!", "lib_my_weather_tool", "my_weather_tool"},
        {"  lib_Weather  ", "lib_weather", "weather"},
        {"lib_", "lib_lib", "skill_module"},
        {"Lib__Tools", "lib__tools", "tools"},
        {"weather", "lib_weather", "weather"},
        {"__x__", "lib_x", "x"},
        {"天氣 tool", "lib_tool", "tool"},
        {"!!!", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        // An empty expected folder switches the row to the throwing branch. A try/catch is used
        // instead of EXPECT_THROW so the message text can be checked as well.
        if (*c.folder) {
            EXPECT_EQ(normalize_lib_folder_name(c.name), c.folder) << c.name;
        } else {
            try {
                normalize_lib_folder_name(c.name);
                // Reached only when nothing was thrown, so a normaliser that returns any value for
                // an unusable name fails the row.
                ADD_FAILURE() << c.name;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "skill name required");
            }
        }
        if (*c.module) {
            // The rows expect a leading "lib_" to be dropped once before the module name is formed
            // and added back for the folder. So "Lib__Tools" gives module "tools" but folder
            // "lib__tools". A name that is only the prefix falls back to module "skill_module" and
            // folder "lib_lib".
            EXPECT_EQ(normalize_module_name(c.name), c.module) << c.name;
        } else {
            // Only the exception type is checked for module names, not its message.
            EXPECT_THROW(normalize_module_name(c.name), std::invalid_argument) << c.name;
        }
    }
}

TEST(SkillNames, OpenclawSlugs) {
    // The rows expect separators and other characters outside the slug set to become underscores.
    // Leading and trailing dashes and dots are trimmed, and climbing parts such as "../../"
    // vanish, while an inner ".." stays. A name that leaves nothing becomes "skill".
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {
        {"Pdf Tools", "Pdf_Tools"},
        {"--pdf.tools--", "pdf.tools"},
        {"表格 助手!", "表格_助手"},
        {"../../etc", "etc"},
        {"a/b\\c", "a_b_c"},
        {"...", "skill"},
        {"", "skill"},
        {"x..y", "x..y"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(openclaw_slug(c.name), c.slug) << c.name;
}

// Discovery loads only folders whose name is one plain "lib_..." name.
TEST(SkillNames, PlainFolderNames) {
    // The name is a std::string so that a row can carry an embedded NUL. As a C string, the
    // seven-character "lib_a\0b" would be cut to "lib_a", which would pass as plain.
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"lib_weather", true}, {"lib_openclaw_Pdf_Tools", true},
        {"lib_表格", true},    {"lib_", false},
        {"libx", false},       {"lib_a/b", false},
        {"lib_a\\b", false},   {"lib_\x01", false},
        {"weather", false},    {std::string("lib_a\0b", 7), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plain_lib_folder_name(c.name), c.plain) << c.name;
}

TEST(SkillUsability, MarkersEmptyExportsAndSelfCalls) {
    // Builds one metadata entry with one export "run", no readme and no load error by default, so
    // each row changes one thing from a usable baseline.
    auto meta = [](std::string source, std::string readme = "", std::vector<std::string> exports = {"run"},
                   std::string error = "") {
        return Json{{"source", source}, {"readme", readme}, {"exports", exports}, {"load_error", error}};
    };
    struct Case {
        Json entry;
        bool usable;
    } cases[] = {
        {meta("def run():\n    return 1\n"), true},
        {meta("def run():\n    return 1\n", "", {}), false},
        {meta("def run():\n    return 1\n", "", {"run"}, "SyntaxError"), false},
        {meta("def run():\n    # TODO later\n    return 1\n"), false},
        {meta("def run():\n    return 1\n", "a placeholder readme"), false},
        {meta("def run():\n    pass\n"), false},
        {meta("def run():\n    pass\r\n"), false},
        {meta("def run():\n    raise NotImplementedError('not implemented')\n"), false},
        {meta("def run(x):\n    return run(x)\n"), false},
        {meta("def Run(x):\n    return run (x)\n", "", {"Run"}), false},
        {meta("def run(x):\n    return other_run(x) + 1\n"), true},
        {meta("def run():\n    return 1\n" + std::string(300, '#') + "\nrun()\n"), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_skill_meta_usable(c.entry), c.usable) << c.entry.dump();
}

} // namespace
} // namespace dz::skills
