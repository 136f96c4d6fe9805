// The picture paths inside office document descriptions: placed under the work root, or refused.
#include "office/document_paths.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using dz::Json;
using dz::testing::TempRuntime;

TEST(DocumentPaths, PicturePathsAreResolvedOrRefused) {
    TempRuntime rt;
    // Entries that are neither objects nor strings, and blank strings, are dropped, which leaves
    // two items. The object keeps its caption with its path rewritten, and the bare string becomes
    // a resolved string.
    Json items = Json::parse(R"([{"path": "outputs/a.png", "caption": "A"}, "outputs/b.png", 5, "  "])");
    Json out = dz::office::resolve_image_items(items);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["path"], (rt.work / "outputs/a.png").string());
    EXPECT_EQ(out[0]["caption"], "A");
    EXPECT_EQ(out[1], (rt.work / "outputs/b.png").string());
    // An absolute path outside the work root throws rather than being dropped.
    EXPECT_THROW(dz::office::resolve_image_items(Json::array({"/etc/x.png"})), std::runtime_error);
    Json section = dz::office::resolve_word_section_paths(Json{{"path", "outputs/c.png"}});
    EXPECT_EQ(section["path"], (rt.work / "outputs/c.png").string());
}
