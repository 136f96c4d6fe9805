#pragma once
// A request through the built binary's --cli-prompt in a private runtime, and what the answer says of the
// local workflow it ran.
#include "support/binary_runner.hpp"
#include "support/temp_runtime.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dz::testing {

class FallbackRunTest : public ::testing::Test {
  protected:
    Json prompt(const std::string& text, const std::map<std::string, std::string>& env = {}) {
        auto run = run_dozude(rt, {"--cli-prompt", text}, {.timeout_sec = 280, .env = env});
        EXPECT_FALSE(run.timed_out);
        EXPECT_TRUE(run.doc.has_value()) << run.out.substr(0, 400) << run.err.substr(0, 2000);
        return run.doc.value_or(Json::object());
    }
    // The workflow the request ran: the local-first one, or the router's answer.
    static std::string workflow_name(const Json& doc) {
        for (const char* key : {"local_fallback_payload", "response"}) {
            const Json& p = doc.value(key, Json());
            if (p.is_object() && p.contains("workflow")) return p["workflow"].value("name", "");
        }
        return "";
    }
    // What the run said, for the failure messages.
    static std::string results(const Json& doc) {
        return doc.value("all_execution_results", Json()).dump(1).substr(0, 4000);
    }
    TempRuntime rt;
};

} // namespace dz::testing
