// The lazy loader behind libcurl, libcrypto and the plugins: a library opens on first use, a missing
// library or symbol is reported, and threads that load at once share one opening.
#include "core/lazy_library.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using dz::LazyLibrary;

// Each case calls symbol() before load(), so the lookup alone opens the library, and load()
// afterwards only reports that cached outcome; a missing symbol in a library that loads leaves
// error() empty.
TEST(LazyLibrary, OpensOnFirstUseAndReportsWhatIsMissing) {
    struct Case {
        const char* name;
        const char* path;
        const char* symbol;
        bool loads;
        bool finds;
        const char* error; // part of error(), empty when none is expected
    };
    const Case cases[] = {
        {"present", "libm.so.6", "cos", true, true, ""},
        {"symbol_missing", "libm.so.6", "dz_no_such_function", true, false, ""},
        {"library_missing", "libdz_no_such_library.so.9", "cos", false, false,
         "cannot load libdz_no_such_library.so.9: "},
        {"not_a_library", "/etc/hostname", "cos", false, false, "cannot load /etc/hostname: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LazyLibrary lib(c.path);
        void* sym = lib.symbol(c.symbol);
        EXPECT_EQ(lib.load(), c.loads);
        EXPECT_EQ(sym != nullptr, c.finds);
        // A non-empty expected text is checked as a prefix with rfind(prefix, 0) == 0, since the
        // rest of the message comes from the system loader.
        if (*c.error)
            EXPECT_EQ(lib.error().rfind(c.error, 0), 0u) << lib.error();
        else
            EXPECT_EQ(lib.error(), "");
    }
}

TEST(LazyLibrary, BindSetsTheFunctionAndItRuns) {
    LazyLibrary lib("libm.so.6");
    double (*cosine)(double) = nullptr;
    ASSERT_TRUE(lib.bind(cosine, "cos"));
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    // The pointer is seeded with a non-null value so the failing bind must write nullptr rather
    // than leave the old value.
    int (*missing)(int) = reinterpret_cast<int (*)(int)>(&cosine); // a stale value is cleared
    EXPECT_FALSE(lib.bind(missing, "dz_no_such_function"));
    EXPECT_EQ(missing, nullptr);
}

// The locator reports failure by returning an empty path and filling error; its text must come
// back unchanged from error().
TEST(LazyLibrary, TheLocatorRunsOnceAndItsErrorIsKept) {
    std::atomic<int> calls{0};
    LazyLibrary lib(
        [&](std::string& error) {
            ++calls;
            error = "plugin libdz_probe.so not found (looked in /nowhere)";
            return std::string();
        },
        false);
    std::vector<std::thread> threads;
    // Eight threads race on first use; every one must get nullptr and the locator must still run
    // only once.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { EXPECT_EQ(lib.symbol("cos"), nullptr); });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(lib.load());
    // The count stays 1 after the later load(), so a failed locate is remembered rather than
    // retried.
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(lib.error(), "plugin libdz_probe.so not found (looked in /nowhere)");
}

TEST(LazyLibrary, ThreadsLoadingAtOnceShareOneOpening) {
    std::atomic<int> calls{0};
    LazyLibrary lib(
        [&](std::string&) {
            ++calls;
            return std::string("libm.so.6");
        },
        false);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot, so the vector needs no lock; all slots must hold the
    // same non-null address.
    std::vector<void*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = lib.symbol("cos"); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(calls.load(), 1);
    for (void* s : seen)
        EXPECT_EQ(s, seen[0]);
    EXPECT_NE(seen[0], nullptr);
}

} // namespace
