#pragma once
// Shared set-up of the provider tests: a private runtime, a manual clock, local detection pointed at a
// closed loopback port (or a mock), no environment keys, and helpers to write the provider file.
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_store.hpp"
#include "core/log.hpp"
#include "providers/chat.hpp"
#include "providers/local_detection.hpp"
#include "providers/provider_config.hpp"
#include "providers/random_source.hpp"
#include "support/http_server.hpp"
#include "support/temp_runtime.hpp"

#include "support/provider_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace dz::providers::test {

inline const auto& kEnvKeyNames = dz::testing::kProviderEnvKeyNames;

class ProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dz::testing::isolate_providers();
        rt = std::make_unique<dz::testing::TempRuntime>();
        clock = std::make_shared<dz::ManualClock>();
        dz::set_clock(clock);
        seed_provider_random(7);
        dz::clear_web_logs();
    }
    void TearDown() override {
        dz::set_clock(nullptr);
        for (const char* name : kEnvKeyNames)
            unsetenv(name);
        rt.reset();
    }

    // Writes apikey.json as given (raw text), bypassing normalisation.
    void write_provider_file(const Json& doc) const {
        dz::testing::write_file(apikey_file_path(), doc.dump(2));
    }

    // A provider file with one provider entry per (name, base, keys) and the active provider.
    static Json provider_file(const std::string& active, const Json& entries,
                              const Json& routing = Json::object()) {
        Json doc{{"active_provider", active}, {"providers", entries}};
        if (!routing.empty()) doc["routing"] = routing;
        return doc;
    }

    // Log records whose text contains `needle`.
    static int count_logs(const std::string& needle) {
        int n = 0;
        for (const auto& rec : dz::get_web_logs(1200))
            if (json_str(rec, "text").find(needle) != std::string::npos) ++n;
        return n;
    }

    std::unique_ptr<dz::testing::TempRuntime> rt;
    std::shared_ptr<dz::ManualClock> clock;
};

} // namespace dz::providers::test
