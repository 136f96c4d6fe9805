// Golden tables of the model-free road: fixture files in tests/agent/fixtures, one row per case.
#include "agent/local/direct_alarm.hpp"
#include "agent/local/local_fallback.hpp"
#include "agent/local/local_shortcuts.hpp"
#include "agent/routing/request_complexity.hpp"
#include "agent/routing/request_terms.hpp"

#include "core/activity.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "security/policy.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using dz::Json;

// Prefers the fixtures folder beside the test sources known at build time. When that folder is
// absent it falls back to DOZUDE_SOURCE_DIR, or to the current directory if that is unset, plus
// tests/agent/fixtures. The fallback is returned without an existence check, so a wrong location
// only shows up when load_rows fails to parse the file.
fs::path fixture_dir() {
    fs::path here = fs::path(DOZUDE_TEST_SOURCE_DIR) / "fixtures";
    if (fs::exists(here)) return here;
    const char* src = std::getenv("DOZUDE_SOURCE_DIR");
    return fs::path(src ? src : ".") / "tests" / "agent" / "fixtures";
}

// Reads the whole file and returns its "rows" member. A parse failure, or a document without a
// top-level "rows" key, throws with the file name, so a broken fixture stops the test instead of
// quietly looping over nothing.
Json load_rows(const std::string& name) {
    std::ifstream in(fixture_dir() / name);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = dz::parse_json(ss.str());
    if (!doc || !doc->contains("rows")) throw std::runtime_error("bad fixture " + name);
    return (*doc)["rows"];
}

// Local "%Y-%m-%d %H:%M:%S" -> epoch seconds.
std::time_t local_epoch(const std::string& text) {
    // Value-initialised so that any field get_time does not set stays zero rather than
    // indeterminate.
    std::tm tm{};
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
    // -1 makes mktime work out for itself whether daylight saving applies at that date, instead of
    // the text being read as standard time.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Replaces every placeholder key in every string, recursing through arrays and objects so a
// placeholder nested anywhere in an expectation is filled. Numbers, booleans and null come back
// unchanged. Pairs are applied in vector order, so with ${WORK_ROOT}=/tmp/w the string
// "${WORK_ROOT}/out" becomes "/tmp/w/out".
Json substitute(const Json& value, const std::vector<std::pair<std::string, std::string>>& vars) {
    if (value.is_string()) {
        std::string s = value.get<std::string>();
        for (const auto& [k, v] : vars)
            s = dz::replace_all(s, k, v);
        return s;
    }
    if (value.is_array() || value.is_object()) {
        // The copy is rewritten element by element. Iterating an object yields its values, so keys
        // are never substituted.
        Json out = value;
        for (auto& item : out)
            item = substitute(item, vars);
        return out;
    }
    return value;
}

// Every key the expectation names matches; lists match element by element with equal length.
bool subset_match(const Json& expected, const Json& actual) {
    // Objects match loosely: keys that only the actual value has are ignored, so
    // {"type":"workflow"} matches a full workflow payload. Arrays match strictly: [1] does not
    // match [1,2].
    if (expected.is_object()) {
        if (!actual.is_object()) return false;
        for (auto it = expected.begin(); it != expected.end(); ++it)
            if (!actual.contains(it.key()) || !subset_match(it.value(), actual[it.key()])) return false;
        return true;
    }
    if (expected.is_array()) {
        if (!actual.is_array() || actual.size() != expected.size()) return false;
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (!subset_match(expected[i], actual[i])) return false;
        return true;
    }
    // Leaves use plain Json equality, so a null expectation matches only null.
    return expected == actual;
}

class ShortcutTables : public ::testing::Test {
  protected:
    void SetUp() override {
        // A zone without daylight saving keeps local times of the fixtures unambiguous.
        setenv("TZ", "Asia/Taipei", 1);
        // tzset makes the C library pick up the new TZ before any mktime in local_epoch runs.
        tzset();
        runtime = std::make_unique<dz::testing::TempRuntime>();
        // Filled after the runtime exists, so ${WORK_ROOT} takes the value work_root() has inside
        // this test's runtime.
        vars = {{"${WORK_ROOT}", dz::work_root().string()},
                {"${CAPABILITY}", dz::agent::capability_message()}};
    }
    // Clears an injected clock even when an ASSERT ended a row loop early, so a fixed time cannot
    // leak into the next test.
    void TearDown() override { dz::set_clock(nullptr); }
    std::unique_ptr<dz::testing::TempRuntime> runtime;
    std::vector<std::pair<std::string, std::string>> vars;
};

TEST_F(ShortcutTables, DirectIntentRouter) {
    for (const Json& row : load_rows("direct_intent.json")) {
        const std::string name = row.value("name", "?");
        SCOPED_TRACE(name);
        // Rows without "now" run with no injected clock, because the previous row's clock was
        // cleared at the end of its iteration.
        if (row.contains("now"))
            dz::set_clock(std::make_shared<dz::ManualClock>(static_cast<double>(local_epoch(row["now"]))));
        // The row's policy fields over the default policy, which refuses shutdown commands.
        const Json policy = row.value("policy", Json());
        // update replaces top-level keys only, so a row's policy field overrides the default's
        // value for that key as a whole. The merged policy is saved before building the payload,
        // because the re-run below shows the saved policy changes the router's answer.
        Json policy_file = dz::security::default_security_policy();
        if (policy.is_object()) policy_file.update(policy);
        dz::security::save_security_policy(policy_file);
        // An explicit "event_data" wins over "request". A row with neither sends an empty text.
        const Json data =
            row.contains("event_data") ? row["event_data"] : Json{{"text", row.value("request", "")}};
        const auto payload =
            dz::agent::build_direct_intent_payload(row.value("event_type", "web_chat"), data);
        const Json expected = substitute(row["expect"], vars);
        if (expected.is_null()) {
            // gtest builds the failure message only when the check fails, so dump() is only called
            // on a payload that is present.
            EXPECT_FALSE(payload.has_value()) << payload->dump();
        } else if (!payload) {
            ADD_FAILURE() << "no payload";
        } else if (row.value("match", "") == "subset") {
            EXPECT_TRUE(subset_match(expected, *payload)) << payload->dump();
        } else {
            EXPECT_EQ(*payload, expected) << payload->dump();
        }
        // A command offered under a permissive policy is one the policy's command analysis decides on: under
        // the default policy the same request is refused with the analysis' reason.
        if (policy.is_object() && !expected.is_null() && expected.value("type", "") == "command") {
            // The default policy is restored and the same request is sent again, which also leaves
            // the default in place for the next row.
            dz::security::save_security_policy(dz::security::default_security_policy());
            const auto refused =
                dz::agent::build_direct_intent_payload(row.value("event_type", "web_chat"), data);
            ASSERT_TRUE(refused.has_value());
            EXPECT_EQ(refused->value("type", ""), "message");
            EXPECT_NE(refused->value("message", "").find("shutdown or reboot command is blocked"),
                      std::string::npos)
                << refused->dump();
        }
        // Reset per row so that one row's fixed time does not apply to the next.
        dz::set_clock(nullptr);
    }
}

TEST_F(ShortcutTables, DirectAlarmWithInjectedNow) {
    for (const Json& row : load_rows("direct_alarm.json")) {
        SCOPED_TRACE(row["text"].get<std::string>());
        const auto alarm =
            dz::agent::parse_direct_alarm_request(row["text"].get<std::string>(), local_epoch(row["now"]));
        if (row["expect"].is_null()) {
            EXPECT_FALSE(alarm.has_value()) << alarm->dump();
        } else {
            ASSERT_TRUE(alarm.has_value());
            EXPECT_EQ(*alarm, row["expect"]);
        }
    }
}

TEST_F(ShortcutTables, FriendlyInformationalAndCapability) {
    for (const Json& row : load_rows("friendly.json")) {
        const std::string text = row["text"];
        SCOPED_TRACE(text);
        // The activity is not cleared after the row, so it remains set for the rows that follow in
        // the file.
        if (row.contains("activity")) {
            const Json& a = row["activity"];
            dz::set_ai_activity(a.value("phase", ""), a.value("summary", ""), a.value("detail", ""));
        }
        if (row.contains("reply")) {
            const auto reply = dz::agent::handle_simple_friendly_request(text);
            const Json expected = substitute(row["reply"], vars);
            if (expected.is_null()) {
                EXPECT_FALSE(reply.has_value()) << reply->dump();
            } else {
                ASSERT_TRUE(reply.has_value());
                // A reply must be exactly a message payload whose text is the substituted
                // expectation.
                EXPECT_EQ(*reply, (Json{{"type", "message"}, {"message", expected}}));
            }
        }
        if (row.contains("informational")) {
            EXPECT_EQ(dz::agent::is_informational_request(text), row["informational"].get<bool>());
        }
        if (row.contains("capability")) {
            EXPECT_EQ(dz::agent::is_capability_request(text), row["capability"].get<bool>());
        }
    }
}

TEST_F(ShortcutTables, ComplexityAssessment) {
    for (const Json& row : load_rows("complexity.json")) {
        const std::string text = row["text"];
        SCOPED_TRACE(text);
        const Json got =
            dz::agent::assess_request_complexity(row["event_type"].get<std::string>(), {{"text", text}});
        const Json& want = row["expect"];
        // Only the listed fields are compared, and "reasons" only when the row gives them.
        EXPECT_EQ(got["text"], text);
        EXPECT_EQ(got["score"], want["score"]);
        EXPECT_EQ(got["use_agent_pipeline"], want["use_agent_pipeline"]);
        EXPECT_EQ(got["mode"], want["mode"]);
        if (want.contains("reasons")) {
            EXPECT_EQ(got["reasons"], want["reasons"]);
        }
        // A null payload_type means no direct payload. Otherwise only the payload's type is
        // checked.
        if (want["payload_type"].is_null()) {
            EXPECT_TRUE(got["direct_payload"].is_null());
        } else {
            EXPECT_EQ(got["direct_payload"].value("type", ""), want["payload_type"]);
        }
    }
}

TEST_F(ShortcutTables, RequestedPaths) {
    for (const Json& row : load_rows("request_paths.json")) {
        const std::string text = row["text"];
        SCOPED_TRACE(text);
        std::vector<std::string> ext_store = row.value("extensions", std::vector<std::string>{});
        // The views point into ext_store, which must outlive the extract_requested_paths call.
        std::vector<std::string_view> exts(ext_store.begin(), ext_store.end());
        // files_only is passed as the only member of a brace-initialised options value.
        const auto paths = dz::agent::extract_requested_paths(text, exts, {row.value("files_only", false)});
        EXPECT_EQ(Json(paths), row["expect"]);
    }
}

} // namespace

// Python's own compiler reads the code of a workflow's python step.
void expect_python_compiles(const Json& code) {
    ASSERT_TRUE(code.is_string());
    dz::platform::RunOptions opts;
    // compile() only parses the source and never runs it. The code goes in on stdin, so it needs
    // no quoting in argv. python3 must be on PATH.
    opts.argv = {"python3", "-c", "import sys; compile(sys.stdin.read(), 'step', 'exec')"};
    opts.stdin_text = code.get<std::string>();
    opts.timeout_sec = 60;
    const auto run = dz::platform::run_process(opts);
    // A run without an exit code, for example one stopped by the timeout, counts as -1 and fails.
    EXPECT_EQ(run.exit_code.value_or(-1), 0) << run.err << code.get<std::string>();
}

// The local workflows, rule by rule and in their order of precedence. Every workflow has the fallback
// frame, and its step ids are unique so that later steps can refer to earlier ones.
TEST_F(ShortcutTables, LocalFallbackWorkflows) {
    for (const Json& row : load_rows("local_fallback.json")) {
        SCOPED_TRACE(row.value("name", "?"));
        const Json data =
            row.contains("event_data") ? row["event_data"] : Json{{"text", row.value("request", "")}};
        // Every row goes through the "cli_chat" event type. Only the event data varies.
        const auto payload = dz::agent::build_local_task_fallback("cli_chat", data);
        const Json expected = substitute(row["expect"], vars);
        if (expected.is_null()) {
            EXPECT_FALSE(payload.has_value()) << payload->dump();
            continue;
        }
        ASSERT_TRUE(payload.has_value());
        // Printed with dump(1) for an indented, readable failure message.
        EXPECT_TRUE(subset_match(expected, *payload)) << payload->dump(1);
        const Json& wf = (*payload)["workflow"];
        EXPECT_EQ((*payload)["type"], "workflow");
        // These two limits are the fixed frame that every workflow must carry, whatever its rule.
        EXPECT_EQ(wf["max_steps"], 20);
        EXPECT_EQ(wf["loop_limit"], 4);
        std::set<std::string> ids;
        for (const Json& step : wf["steps"]) {
            EXPECT_FALSE(step.value("label", "").empty()) << step.dump();
            EXPECT_TRUE(step["action"].is_object()) << step.dump();
            // insert reports false for an id already seen. Steps without an id all count as "", so
            // two of them fail as repeats.
            EXPECT_TRUE(ids.insert(step.value("id", "")).second) << "repeated id " << step.dump();
            if (step["action"].value("type", "") == "python")
                expect_python_compiles(step["action"]["python_code"]);
        }
    }
}

TEST_F(ShortcutTables, LocalFallbackNeedsNoTaskFollowUpText) {
    // A follow-up after actions carries results, not a request: no workflow for it.
    const Json followup{{"results", Json::array()}, {"original_request", "make a cube stl"}};
    EXPECT_FALSE(dz::agent::build_local_task_fallback("task_completed", followup).has_value());
}
