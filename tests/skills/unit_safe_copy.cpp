// Copying skill folders: nothing can land outside the target, links out of the source are not followed,
// links in the target are replaced rather than written through.
#include "skills/safe_copy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

namespace dz::skills {
namespace {

namespace fs = std::filesystem;
using dz::testing::read_file;
using dz::testing::write_file;

// Runs copy_folder_safely on folders built under a temporary root for each process, then checks
// both the copied tree and the folders beside it. SetUp removes and recreates the root so files
// left by an earlier run cannot leak into a test, and TearDown removes it again. The first test
// plants links in both source and target. The second covers refused targets, Python cache
// skipping, merging into an existing target and the file-count limit.
class SafeCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pid in the name keeps test processes that run side by side from sharing one root.
        root = fs::temp_directory_path() / ("dz_safe_copy_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(SafeCopy, LinksOutOfTheSourceAndIntoTheTargetStayOutside) {
    const fs::path src = root / "src", dst = root / "dst", outside = root / "outside";
    write_file(src / "a.py", "A");
    write_file(src / "sub" / "b.txt", "B");
    write_file(outside / "secret.txt", "SECRET");
    write_file(outside / "victim.txt", "untouched");
    fs::create_symlink(outside / "secret.txt", src / "leak.txt");      // a file outside
    fs::create_symlink(outside, src / "outdir");                       // a folder outside
    fs::create_symlink(src / "a.py", src / "alias.py");                // a file inside
    fs::create_symlink("../../etc/passwd", src / "sub" / "climb.txt"); // relative climb
    // The target already holds links that would lead a naive copy outside.
    fs::create_directories(dst);
    // Both target entries are links pointing outside, so a copy that wrote through target links
    // would overwrite victim.txt and drop b.txt into outside.
    fs::create_symlink(outside / "victim.txt", dst / "a.py");
    fs::create_symlink(outside, dst / "sub");

    CopyReport r = copy_folder_safely(src, dst);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(dst / "a.py"), "A");
    EXPECT_FALSE(fs::is_symlink(dst / "a.py"));
    EXPECT_EQ(read_file(dst / "sub" / "b.txt"), "B");
    EXPECT_FALSE(fs::is_symlink(dst / "sub"));
    // A link that stays inside the source is kept: reading dst/alias.py gives the bytes of a.py.
    EXPECT_EQ(read_file(dst / "alias.py"), "A");
    // symlink_status counts a dangling link as existing, so these checks prove the links that
    // point outside are not created at all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "leak.txt")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "outdir")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "sub" / "climb.txt")));
    // Nothing outside changed.
    EXPECT_EQ(read_file(outside / "victim.txt"), "untouched");
    EXPECT_FALSE(fs::exists(outside / "b.txt"));
    // The three skipped entries are leak.txt, outdir and climb.txt; alias.py is not among them.
    EXPECT_EQ(r.skipped.size(), 3u);
}

TEST_F(SafeCopy, RefusedTargetsCachesAndLimits) {
    const fs::path src = root / "src";
    write_file(src / "m.py", "M");
    write_file(src / "__pycache__" / "m.cpython-311.pyc", "X");
    write_file(src / "old.pyc", "X");
    write_file(src / "keep.txt", "K");

    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "linked");
    // A target that is itself a link is refused as a whole, and nothing is written through it into
    // the folder it points to.
    EXPECT_FALSE(copy_folder_safely(src, root / "linked").ok);
    EXPECT_TRUE(fs::is_empty(root / "real"));
    // A missing source is reported through ok being false rather than by throwing.
    EXPECT_FALSE(copy_folder_safely(root / "missing", root / "t").ok);

    // With skip_python_caches, both the __pycache__ folder and a loose .pyc file are left out.
    CopyReport r = copy_folder_safely(src, root / "clean", CopyOptions{.skip_python_caches = true});
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(fs::exists(root / "clean" / "m.py"));
    EXPECT_FALSE(fs::exists(root / "clean" / "__pycache__"));
    EXPECT_FALSE(fs::exists(root / "clean" / "old.pyc"));

    // Merging keeps the target's own files.
    write_file(root / "clean" / "mine.txt", "mine");
    // m.py changes, so the merge must overwrite an existing target file and not only add new ones.
    write_file(src / "m.py", "M2");
    ASSERT_TRUE(copy_folder_safely(src, root / "clean").ok);
    EXPECT_EQ(read_file(root / "clean" / "m.py"), "M2");
    EXPECT_EQ(read_file(root / "clean" / "mine.txt"), "mine");

    // The source now holds four files (m.py, the cached .pyc, old.pyc and keep.txt) and caches are
    // not skipped. A limit of 2 is therefore exceeded, and the error names the limit.
    CopyReport limited = copy_folder_safely(src, root / "limited", CopyOptions{.max_files = 2});
    EXPECT_FALSE(limited.ok);
    EXPECT_NE(limited.error.find("more than 2 files"), std::string::npos);
}

} // namespace
} // namespace dz::skills
