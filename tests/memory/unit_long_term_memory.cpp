/*
 * Tests of the long-term memory store, part by part: term extraction and scoring, normalisation of
 * the store file, the per-category lists and their bound, search and recency ordering,
 * task-outcome summaries and the runtime action. Several tests fork processes or start threads to
 * check that concurrent writers lose nothing, and that a failed read or a damaged file leaves the
 * data recoverable. The later tests compare search and the recent-item views against a reference.
 * The reference re-scores the file's items directly after own writes, edits by other writers and
 * drops at the list bound. Those comparisons bear on the parsed store and search texts kept
 * between reads.
 */
#include "core/clock.hpp"
#include "core/context_store.hpp"
#include "core/json_store.hpp"
#include "core/text.hpp"
#include "memory/long_term_memory.hpp"
#include "memory/terms.hpp"
#include "support/file_reads.hpp"
#include "support/temp_runtime.hpp"

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using dz::Json;
using dz::testing::read_file;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace mem = dz::memory;
namespace fs = std::filesystem;

namespace {

// The store's items, most recent first; the earlier in list order first among equal times.
std::vector<Json> newest_first(const Json& store) {
    // Lists are merged in the order episodes, artifacts, lessons, which is the order ties must
    // keep.
    std::vector<Json> all;
    for (const char* list : {"episodes", "artifacts", "lessons"})
        for (const auto& it : store[list])
            all.push_back(it);
    // The stable sort keeps merge order for equal times. Comparing the fixed-width "YYYY-MM-DD
    // HH:MM:SS" strings as text orders them in time.
    std::stable_sort(all.begin(), all.end(),
                     [](const Json& a, const Json& b) { return a["time"] > b["time"]; });
    return all;
}
// Builds a raw item with no id or category, as input for saving or normalising; it is not what the
// store returns.
Json item(std::string title, std::string text, std::string time = "2026-01-01 00:00:00",
          Json tags = Json::array()) {
    return Json{{"title", title}, {"text", text}, {"request", ""}, {"tags", tags}, {"time", time}};
}
} // namespace

// Terms are runs of ASCII word characters (hyphen and underscore included) or CJK, lower-cased,
// and kept only at two characters or more. "中a" is one two-character term, while a lone "中" (three
// bytes but one character) is dropped like "x". Full-width punctuation splits runs, and duplicates
// are kept.
TEST(LongTermMemory, TermsAreAsciiAndCjkRuns) {
    struct Case {
        std::string query;
        std::vector<std::string> terms;
    } cases[] = {
        {"Word report", {"word", "report"}},
        {"a b c", {}},
        {"整理報告 for Q3-2026_final", {"整理報告", "for", "q3-2026_final"}},
        {"中a", {"中a"}},
        {"報告，會議！", {"報告", "會議"}},
        {"x 中", {}},
        {"dup dup", {"dup", "dup"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mem::extract_terms(c.query), c.terms) << c.query;
}

// The numbers give the weights: a term found in the title scores 5, so "word report" against a
// title holding both gives 10. A term found in the body text or in a tag scores 3.
TEST(LongTermMemory, Scoring) {
    struct Case {
        Json item;
        std::string query;
        int score;
    } cases[] = {
        {item("Word report draft", "body"), "word report", 10},
        {item("notes", "a word in the body"), "word", 3},
        {item("notes", "body", "t", Json::array({"weekly"})), "weekly", 3},
        {item("會議紀錄", "內容"), "會議紀錄", 5},
        {item("notes", "nothing"), "absent", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mem::score_memory_item(c.item, mem::extract_terms(c.query)), c.score) << c.query;
}

// A blank assistant name is replaced by a default, and preferences are trimmed with blanks removed
// and the number 3 turned into "3". Unknown keys go at both levels and non-object episodes are
// dropped. Missing lists are created, and the result is written back in the fixed key order.
TEST(LongTermMemory, NormalisationDropsStrangersAndCapsLists) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    write_file(file, R"({"profile": {"assistant_name": " ", "user_preferences": [" tea ", "", 3], "x": 1},
                        "episodes": [{"title": "a"}, "junk", 5], "extra": true})");
    Json store = mem::ensure_long_term_memory_file(file);
    EXPECT_FALSE(store.contains("extra"));
    EXPECT_EQ(store["profile"], (Json{{"assistant_name", "DozuDE"},
                                      {"user_preferences", Json::array({"tea", "3"})},
                                      {"important_facts", Json::array()}}));
    EXPECT_EQ(store["episodes"].size(), 1u);
    EXPECT_EQ(dz::load_json(file), store);
    std::vector<std::string> keys;
    for (const auto& [k, v] : store.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"profile", "episodes", "artifacts", "lessons"}));
}

// With 400 episodes stored, one more drops the oldest (e0), so the list stays at 400 with e1 first
// and the new item last; the other lists are untouched. Category matching ignores case ("Lessons"
// yields a lesson_ id). An unknown category falls back to episodes, and an empty title becomes
// "memory".
TEST(LongTermMemory, CategoriesAndBounds) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    Json big = Json{{"episodes", Json::array()}, {"lessons", Json::array({item("keep", "x")})}};
    for (int i = 0; i < 400; ++i)
        big["episodes"].push_back(item("e" + std::to_string(i), "x"));
    mem::save_long_term_memory(file, big);
    mem::record_memory_item(file, {.category = "episodes", .title = "newest", .text = "t"});
    Json store = dz::load_json(file);
    ASSERT_EQ(store["episodes"].size(), 400u);
    EXPECT_EQ(store["episodes"][0]["title"], "e1");
    EXPECT_EQ(store["episodes"][399]["title"], "newest");
    EXPECT_EQ(store["lessons"].size(), 1u);

    Json lesson = mem::record_memory_item(file, {.category = "Lessons", .title = "", .text = "t"});
    EXPECT_EQ(lesson["id"].get<std::string>().rfind("lesson_", 0), 0u);
    EXPECT_EQ(lesson["title"], "memory");
    Json note = mem::record_memory_item(file, {.category = "notes", .text = "t"});
    EXPECT_EQ(note["id"].get<std::string>().rfind("episode_", 0), 0u);
    std::vector<std::string> fields;
    for (const auto& [k, v] : note.items())
        fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"id", "time", "title", "text", "source", "request", "status",
                                                "tags", "artifacts", "metadata"}));
}

// "word report" scores the draft 10 and each budget item 3 through its body, while "other" scores
// 0 and is left out. Equal scores list the older item first, the opposite of the recent view. "w"
// yields no term, so nothing matches, and a limit of 0 still returns one hit.
TEST(LongTermMemory, SearchOrdersByScoreThenTime) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    mem::save_long_term_memory(
        file, Json{{"episodes", Json::array({item("budget", "word", "2026-01-02 00:00:00"),
                                             item("budget", "word", "2026-01-01 00:00:00"),
                                             item("Word report draft", "x", "2026-01-03 00:00:00")})},
                   {"lessons", Json::array({item("other", "nothing")})}});
    Json hits = mem::search_memory_items(file, "word report", 6);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0]["score"], 10);
    EXPECT_EQ(hits[0]["category"], "episodes");
    EXPECT_EQ(hits[1]["time"], "2026-01-01 00:00:00");
    EXPECT_EQ(hits[2]["time"], "2026-01-02 00:00:00");
    EXPECT_EQ(mem::search_memory_items(file, "w", 6).size(), 0u);
    EXPECT_EQ(mem::search_memory_items(file, "word", 0).size(), 1u);
    Json recent = mem::recent_memory_items(file, 2);
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0]["title"], "Word report draft");
}

// The title is the trimmed request, but the text quotes it untrimmed. Artifacts come from each
// result's data path or quarantine path. An action without a type is labelled "action", and the
// non-object entry is skipped. A failed action alone leaves the status done. A non-empty fourth
// argument gives repaired even with an error present, and an error alone gives needs_attention.
TEST(LongTermMemory, TaskOutcomeSummary) {
    Json results = Json::parse(R"([{"type": "office", "ok": true, "data": {"path": "/w/outputs/r.docx"}},
                                   {"ok": false, "data": {"quarantined_to": "/w/q/x"}}, "junk"])");
    Json s = mem::summarize_task_outcome("  寫一份報告  ", "好的", results);
    EXPECT_EQ(s["title"], "寫一份報告");
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["artifacts"], Json::array({"/w/outputs/r.docx", "/w/q/x"}));
    EXPECT_EQ(s["text"], "request:   寫一份報告  \nresponse: 好的\nactions: office:ok / action:fail");
    Json repaired =
        mem::summarize_task_outcome("", "", Json::array(), Json::array({Json{{"type", "file"}}}), "e", "f");
    EXPECT_EQ(repaired["status"], "repaired");
    EXPECT_EQ(repaired["title"], "task outcome");
    EXPECT_EQ(mem::summarize_task_outcome("r", "", Json::array(), Json::array(), "boom")["status"],
              "needs_attention");
}

// With the second argument true the result is JSON, and with false it is text: the saved message,
// or the search answer dumped as a string. The operation may come under op, operation or action,
// its name ignores case, and find, search and latest are accepted. The search text may come under
// keywords or query. Saving also writes a workspace note whose tag list begins with long_memory,
// and records a long_memory context event.
TEST(LongTermMemory, ActionOperations) {
    TempRuntime rt;
    auto r = mem::execute_long_memory_runtime(Json{{"text", "用戶喜歡綠茶"}, {"tags", Json::array({"pref"})}},
                                              true);
    ASSERT_TRUE(r.ok) << r.result;
    EXPECT_EQ(r.result["message"], "long-term memory saved");
    EXPECT_EQ(r.result["entry"]["title"], "用戶喜歡綠茶");
    ASSERT_TRUE(r.result["workspace_note"].is_string());
    EXPECT_NE(read_file(r.result["workspace_note"].get<std::string>()).find("  - long_memory\n  - pref\n"),
              std::string::npos);
    EXPECT_EQ(dz::get_context_snapshot(1)[0]["event_type"], "long_memory");

    EXPECT_EQ(mem::execute_long_memory_runtime(Json{{"op", "remember"}}).result, "memory text required");
    EXPECT_EQ(mem::execute_long_memory_runtime(Json{{"text", "x"}}, false).result, "long-term memory saved");
    auto found = mem::execute_long_memory_runtime(Json{{"operation", "FIND"}, {"keywords", "綠茶"}}, true);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.result["count"], 1);
    EXPECT_EQ(found.result["results"][0]["score"], 5);
    found = mem::execute_long_memory_runtime(Json{{"operation", "search"}, {"query", "用戶喜歡綠茶"}}, false);
    EXPECT_TRUE(found.result.is_string());
    EXPECT_NE(found.result.get<std::string>().find("\"count\": 1"), std::string::npos);
    auto recent = mem::execute_long_memory_runtime(Json{{"action", "latest"}, {"limit", 1}}, true);
    EXPECT_EQ(recent.result["count"], 1);
    EXPECT_EQ(mem::execute_long_memory_runtime(Json{{"op", "forget"}}).result,
              "unsupported long_memory operation: forget");
}

// Eight forked processes add 10 lessons each while eight threads add 50 episodes each. Exact
// totals of 80 and 400 show that no read-modify-write overwrote another, across threads and across
// processes. 400 is also the bound, so no drop hides a loss.
TEST(LongTermMemory, ConcurrentWritersLoseNothing) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    mem::ensure_long_term_memory_file(file);
    std::vector<pid_t> children;
    for (int p = 0; p < 8; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < 10; ++i)
                mem::record_memory_item(file, {.category = "lessons", .text = "p" + std::to_string(p)});
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                mem::record_memory_item(file, {.category = "episodes", .text = std::to_string(t * 100 + i)});
        });
    for (auto& t : threads)
        t.join();
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    Json store = dz::load_json(file);
    EXPECT_EQ(store["episodes"].size(), 400u); // 8 x 50 = 400, the cap itself
    EXPECT_EQ(store["lessons"].size(), 80u);
}

// The soft descriptor limit is lowered so that filling the table with /dev/null opens is quick.
// The store's own open then fails, the action must report failure, and the file must stay
// byte-for-byte as before. Descriptors and the limit are restored before the checks, which
// themselves open files.
TEST(LongTermMemory, ReadErrorLeavesStoreIntact) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    mem::record_memory_item(file, {.text = "precious"});
    std::string before = read_file(file);
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = 256; // keeps the descriptor hunt short
    setrlimit(RLIMIT_NOFILE, &tight);
    // Use up every descriptor so that opening the store fails with "too many open files".
    std::vector<int> hogs;
    while (true) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        hogs.push_back(fd);
        if (hogs.size() > 100000) break;
    }
    auto r = mem::execute_long_memory_runtime(Json{{"text", "new"}});
    for (int fd : hogs)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(mem::ensure_long_term_memory_file(file)["episodes"].size(), 1u);
}

// A store that will not parse is copied byte for byte to a ".corrupt" file beside it before an
// empty store replaces it.
TEST(LongTermMemory, DamagedStoreIsKeptBeforeReplacement) {
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    write_file(file, "{\"episodes\": [torn");
    Json store = mem::ensure_long_term_memory_file(file);
    EXPECT_EQ(store["episodes"].size(), 0u);
    EXPECT_EQ(read_file(file.string() + ".corrupt"), "{\"episodes\": [torn");
}

// A store already in normal form is read as it stands (without rebuilding it); each way of being almost
// normal is still normalised and written back.
TEST(LongTermMemory, OnlyStoresInNormalFormAreReadAsTheyStand) {
    // Each case after the first differs from the normal form in one way: order, an extra key, a
    // value needing a trim, a wrong type or a list over the bound. Reading it must return its
    // normalised form and leave exactly that form in the file.
    TempRuntime rt;
    auto file = rt.data / "long_term_memory.json";
    const Json normal = mem::normalize_long_term_memory(Json{
        {"profile", {{"assistant_name", "Vivi"}, {"user_preferences", {"tea"}}, {"important_facts", {"x"}}}},
        {"episodes", Json::array({item("a", "b")})}});
    // Copies the normal document and sets the one location named by the JSON pointer.
    auto with = [&](const char* pointer, Json value) {
        Json doc = normal;
        doc[Json::json_pointer(pointer)] = std::move(value);
        return doc;
    };
    Json too_long = Json::array();
    // Builds one item more than the bound allows.
    for (std::size_t i = 0; i <= mem::LONG_MEMORY_LIST_MAX; ++i)
        too_long.push_back(item("t" + std::to_string(i), ""));
    Json reordered = Json::object();
    for (const char* key : {"episodes", "profile", "artifacts", "lessons"})
        reordered[key] = normal[key];
    Json extra_key = normal;
    extra_key["extra"] = 1;
    Json profile_extra = normal;
    profile_extra["profile"]["mood"] = "fine";
    const Json cases[] = {
        normal,
        reordered,
        extra_key,
        profile_extra,
        with("/profile/assistant_name", " Vivi "),
        with("/profile/assistant_name", ""),
        with("/profile/assistant_name", 7),
        with("/profile/user_preferences", Json::array({" tea"})),
        with("/profile/user_preferences", Json::array({""})),
        with("/profile/important_facts", Json::array({1})),
        with("/profile/important_facts", "x"),
        with("/profile", "none"),
        with("/episodes", Json::array({item("a", "b"), "junk"})),
        with("/lessons", Json::object()),
        with("/artifacts", too_long),
    };
    for (const auto& doc : cases) {
        write_file(file, doc.dump(2));
        const Json expected = mem::normalize_long_term_memory(doc);
        EXPECT_EQ(mem::ensure_long_term_memory_file(file), expected) << doc.dump().substr(0, 200);
        EXPECT_EQ(Json::parse(read_file(file)), expected) << doc.dump().substr(0, 200);
        // Twice: the second read comes from the JSON store's parsed document.
        EXPECT_EQ(mem::recent_memory_items(file, 1000).size(),
                  expected["episodes"].size() + expected["artifacts"].size() + expected["lessons"].size());
    }
}

TEST(LongTermMemory, SearchAnswersFromItsKeptTextsWhatScoringEveryItemAnswers) {
    // Items added one by one (the store kept between them), a file changed behind the process's back, and a
    // random corpus of cases that lower-case differently: every search equals scoring the file's items.
    TempRuntime rt;
    const auto file = mem::long_term_memory_file();
    // A fixed seed keeps the random corpus the same on every run.
    std::mt19937 rng(7);
    // The pieces mix case variants, CJK, hyphen and underscore words, single letters too short to
    // be terms, and separators. They also include "İ", whose lower case differs from a plain ASCII
    // mapping.
    const std::vector<std::string> pieces = {"Sea", "sea",   "report", "REPORT", "報告", "會議",
                                             "a-b", "x_y",   "K",      "İ",      " ",    "\n",
                                             "12",  "draft", "the",    "Th",     "中文"};
    auto random_text = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += pieces[rng() % pieces.size()];
        return out;
    };
    // The reference reads the file and scores every item with score_memory_item. Its order is
    // score first, then older time, which is what search must reproduce at every limit.
    auto expect_same = [&](const std::string& round) {
        const Json store = Json::parse(read_file(file));
        for (int q = 0; q < 40; ++q) {
            // Every fourth query gives its terms twice: a repeated term counts once more.
            std::string query = random_text(3);
            // Doubling the query repeats each term, so the repeat must raise scores the same way
            // in search and in the reference.
            if (q % 4 == 0) query += " " + query;
            const auto terms = mem::extract_terms(query);
            struct Hit {
                int score;
                std::string time;
                Json item;
            };
            std::vector<Hit> hits;
            for (const char* list : {"episodes", "artifacts", "lessons"})
                for (const auto& it : store[list])
                    if (int s = mem::score_memory_item(it, terms); s > 0) hits.push_back({s, it["time"], it});
            std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
                return a.score != b.score ? a.score > b.score : a.time < b.time;
            });
            // All hits, and the first few of many equal scores.
            for (std::size_t limit : {std::size_t{1000}, std::size_t{4}, std::size_t{1}}) {
                Json got = mem::search_memory_items(file, query, static_cast<int>(limit));
                const std::size_t want = std::min(limit, hits.size());
                ASSERT_EQ(got.size(), want) << round << " [" << query << "] limit " << limit;
                for (std::size_t i = 0; i < want; ++i) {
                    EXPECT_EQ(got[i]["id"], hits[i].item["id"])
                        << round << " [" << query << "] limit " << limit;
                    EXPECT_EQ(got[i]["score"], hits[i].score)
                        << round << " [" << query << "] limit " << limit;
                }
            }
        }
        // The most recent items: by time, the earlier in list order first among equal times.
        std::vector<Json> all = newest_first(store); // not const: items without "id" read it as null
        for (int n : {1, 7, 1000}) {
            Json recent = mem::recent_memory_items(file, n);
            ASSERT_EQ(recent.size(), std::min<std::size_t>(all.size(), static_cast<std::size_t>(n))) << round;
            for (std::size_t i = 0; i < recent.size(); ++i)
                EXPECT_EQ(recent[i]["id"], all[i]["id"]) << round << " recent " << n << " at " << i;
            // The overview's titles must be the trimmed non-blank titles among the first three
            // recent items.
            Json overview = mem::recent_memory_overview(file, n, 3);
            EXPECT_EQ(overview["count"], recent.size()) << round;
            Json titles = Json::array();
            for (std::size_t i = 0; i < recent.size() && i < 3; ++i)
                if (!dz::trim(recent[i]["title"].get<std::string>()).empty())
                    titles.push_back(dz::trim(recent[i]["title"].get<std::string>()));
            EXPECT_EQ(overview["recent_titles"], titles) << round;
        }
    };
    // Every third item is a lesson, so search spans two lists.
    for (int i = 0; i < 60; ++i) {
        mem::MemoryRecord r;
        r.category = i % 3 == 0 ? "lessons" : "episodes";
        r.title = random_text(2);
        r.text = random_text(8);
        r.request = random_text(2);
        r.tags = Json::array({random_text(1)});
        mem::record_memory_item(file, r);
    }
    expect_same("added");
    // Another process rewrites an item (same length, different words) and adds one.
    Json store = Json::parse(read_file(file));
    std::string text = store["episodes"][3]["text"];
    store["episodes"][3]["text"] = std::string(text.size(), 'q');
    store["lessons"].push_back(item("fresh report", "sea", "2026-02-01 00:00:00"));
    write_file(file, store.dump(2));
    expect_same("changed by hand");
    mem::MemoryRecord r;
    r.title = "after the change";
    r.text = "report";
    mem::record_memory_item(file, r);
    expect_same("added after the change");
    // The program's next write must start from the edited file, or the hand-added lesson would be
    // lost.
    EXPECT_EQ(Json::parse(read_file(file))["lessons"].back()["title"], "fresh report");
}

TEST(LongTermMemory, AChangeByAnotherWriterIsSeenByTheNextRead) {
    // The store is kept between reads and trusted on its file's identity: a rewrite in place with the same
    // size, a replacement and a removal are each seen by the next search and overview, whether they come
    // right after the program's own write or after a read made once the file had settled.
    TempRuntime rt;
    const auto file = mem::long_term_memory_file();
    // "harbour" and "airport" are both seven letters, and an in/out fstream does not truncate, so
    // the file keeps its size and is changed in place.
    auto rewrite_in_place = [&] {
        std::string text = read_file(file);
        for (std::size_t at = text.find("harbour"); at != std::string::npos; at = text.find("harbour", at))
            text.replace(at, 7, "airport");
        std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
        io.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    // Writing a new file and renaming it over the store gives the path a different file, not a
    // rewrite of the same one.
    auto replace = [&] {
        Json store = Json::parse(read_file(file));
        store["episodes"][0]["title"] = "airport trip";
        store["episodes"][0]["text"] = "the airport at dawn";
        write_file(file.string() + ".new", store.dump(2));
        fs::rename(file.string() + ".new", file);
    };
    struct Case {
        const char* what;
        std::function<void()> change;
        std::size_t airport_hits;
        Json titles;
    } cases[] = {{"rewritten in place with the same size", rewrite_in_place, 1, Json{"airport trip"}},
                 {"replaced by another file", replace, 1, Json{"airport trip"}},
                 {"removed", [&] { fs::remove(file); }, 0, Json::array()}};
    // Each change is applied straight after the program's own write, and again after a pause and a
    // read.
    for (const auto& c : cases)
        for (bool settle : {false, true}) {
            const std::string what = std::string(c.what) + (settle ? " after a settled read" : " at once");
            // Starting each round from an empty store means the harbour item is the only item.
            mem::save_long_term_memory(file, Json::object());
            mem::MemoryRecord r;
            r.title = "harbour trip";
            r.text = "the harbour at dawn";
            mem::record_memory_item(file, r); // the program's own write: the store is kept
            if (settle) {
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                ASSERT_EQ(mem::search_memory_items(file, "harbour", 5).size(), 1u) << what;
            }
            c.change();
            EXPECT_EQ(mem::search_memory_items(file, "harbour", 5).size(), 0u) << what;
            EXPECT_EQ(mem::search_memory_items(file, "airport", 5).size(), c.airport_hits) << what;
            EXPECT_EQ(mem::recent_memory_overview(file, 60, 6)["recent_titles"], c.titles) << what;
            EXPECT_EQ(mem::recent_memory_overview(file, 60, 6)["count"], c.titles.size()) << what;
        }
}

TEST(LongTermMemory, SearchStaysExactWhenTheOldestItemsAreDropped) {
    // A list at its bound drops its oldest item for each new one: the kept search texts shift with it.
    TempRuntime rt;
    const auto file = mem::long_term_memory_file();
    // Recording 70 items past the bound makes the list drop one oldest item for each of the last
    // 70.
    const std::size_t total = mem::LONG_MEMORY_LIST_MAX + 70;
    for (std::size_t i = 0; i < total; ++i) {
        mem::MemoryRecord r;
        // Every seventh title and every third text hold "pier", so hits come through both fields
        // at different weights.
        r.title = i % 7 == 0 ? "pier w" + std::to_string(i) : "note";
        r.text = "w" + std::to_string(i) + (i % 3 == 0 ? " pier" : " quay");
        mem::record_memory_item(file, r);
        // Checks run at every item from just below the bound on, and at every fiftieth before it.
        if (i + 1 < mem::LONG_MEMORY_LIST_MAX - 2 && i % 50 != 0) continue;
        const Json store = Json::parse(read_file(file));
        for (const std::string& query :
             std::vector<std::string>{"pier", "w1 w7 quay", "w399 w400 w401", "w" + std::to_string(i)}) {
            const auto terms = mem::extract_terms(query);
            // Maps keyed by id compare the sets of hits and scores and ignore order; the 100000
            // limit returns every hit.
            std::map<std::string, int> expected;
            for (const auto& it : store["episodes"])
                if (int s = mem::score_memory_item(it, terms); s > 0) expected[it["id"]] = s;
            std::map<std::string, int> got;
            for (const auto& hit : mem::search_memory_items(file, query, 100000))
                got[hit["id"]] = hit["score"];
            ASSERT_EQ(got, expected) << "after " << i + 1 << " items, [" << query << "]";
        }
    }
}

TEST(LongTermMemory, TheMostRecentItemsStayExactWhenTheOldestAreDropped) {
    // Each item's time is kept beside the store for the overview: it must shift with the list when the
    // oldest item goes. Items get times a second apart, some lists' times out of step with the others.
    TempRuntime rt;
    auto clock = std::make_shared<dz::ManualClock>();
    dz::set_clock(clock);
    const auto file = mem::long_term_memory_file();
    // Three in four items are episodes: that list reaches its bound first and drops from then on.
    const std::size_t full = mem::LONG_MEMORY_LIST_MAX * 4 / 3;
    const std::size_t total = full + 40;
    for (std::size_t i = 0; i < total; ++i) {
        // Advancing by 0 on every fifth item gives it the same time as the item before, testing
        // the list-order tie break.
        clock->advance(i % 5 == 0 ? 0.0 : 1.0); // every fifth shares its time with the one before
        mem::MemoryRecord r;
        r.category = i % 4 == 0 ? "lessons" : "episodes";
        r.title = "t" + std::to_string(i);
        r.text = "x";
        mem::record_memory_item(file, r);
        // Checks run at every item once the episodes are near the bound, and at every 97th before
        // that.
        if (i + 1 < full - 2 && i % 97 != 0) continue;
        const Json store = Json::parse(read_file(file));
        std::vector<Json> all = newest_first(store); // not const: items without "id" read it as null
        for (int n : {1, 6, 60}) {
            const Json recent = mem::recent_memory_items(file, n);
            ASSERT_EQ(recent.size(), std::min<std::size_t>(all.size(), static_cast<std::size_t>(n))) << i;
            Json titles = Json::array();
            for (std::size_t k = 0; k < recent.size(); ++k) {
                EXPECT_EQ(recent[k]["id"], all[k]["id"])
                    << "after " << i + 1 << " items, " << n << " at " << k;
                if (k < 6) titles.push_back(all[k]["title"]);
            }
            const Json overview = mem::recent_memory_overview(file, n, 6);
            EXPECT_EQ(overview["count"], recent.size()) << i;
            EXPECT_EQ(overview["recent_titles"], titles) << "after " << i + 1 << " items, " << n;
        }
    }
    dz::set_clock(nullptr);
}

TEST(LongTermMemory, AReadRightAfterItsOwnWriteReadsNothingWhileOtherWritesAreSeen) {
    // The program's own write of the store vouches for the file (the kernel reports nothing else on it):
    // the searches and overviews right after read nothing. A store written with a replacement character
    // (text that was not valid UTF-8) is not what was kept, so it is read back. A rewrite in place with the
    // same size by another program right after is seen all the same.
    TempRuntime rt;
    auto clock = std::make_shared<dz::ManualClock>();
    dz::set_clock(clock);
    const auto file = mem::long_term_memory_file();
    // 300 items of 300 characters make the file far larger than a read that skips it.
    for (int i = 0; i < 300; ++i) {
        mem::MemoryRecord r;
        r.title = "filler " + std::to_string(i);
        r.text = std::string(300, 'f');
        mem::record_memory_item(file, r);
    }
    struct Case {
        const char* what;
        std::string text;
        bool kept; // the store is answered without reading the file
    } cases[] = {
        {"valid text", "the dock at dawn", true},
        {"text that is not UTF-8", "the dock \xff at dawn", false},
    };
    char round = 'a';
    for (const auto& c : cases) {
        clock->advance(1.0);
        mem::MemoryRecord r;
        r.title = std::string("harbour") + round;
        r.text = c.text;
        mem::record_memory_item(file, r);
        const std::string text = read_file(file);
        // Counts this thread's bytes read, so the reads below can be shown to avoid reading the
        // whole file.
        const long long before = dz::testing::bytes_read_by_this_thread();
        ASSERT_GE(before, 0);
        const Json recent = mem::recent_memory_items(file, 1);
        ASSERT_EQ(mem::search_memory_items(file, r.title, 1).size(), 1u) << c.what;
        if (c.kept) {
            // Only valid text is answered from what was kept. The replacement character stored for
            // invalid bytes differs from the kept text, so that case reads the file back.
            EXPECT_LT(dz::testing::bytes_read_by_this_thread() - before, static_cast<long long>(text.size()))
                << c.what;
        }
        // The expected newest item is the file's last episode plus the category field added to
        // recent results.
        Json newest = Json::parse(text)["episodes"].back();
        newest["category"] = "episodes";
        EXPECT_EQ(recent, Json::array({newest})) << c.what;

        const std::string changed = std::string("airport") + round++;
        // Another process overwrites the title in place with a same-length word, right after the
        // program's own write.
        ASSERT_TRUE(dz::testing::write_in_place_from_another_process(file, text.rfind(r.title), changed));
        EXPECT_EQ(mem::recent_memory_overview(file, 1, 1)["recent_titles"], Json::array({changed})) << c.what;
        EXPECT_EQ(mem::search_memory_items(file, r.title, 5).size(), 0u) << c.what;
    }
    dz::set_clock(nullptr);
}
