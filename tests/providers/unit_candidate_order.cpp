// Candidate order by routing: selection modes, the mixing switch, per-provider limits and the attempt limit.
#include "provider_test_env.hpp"

#include "providers/candidates.hpp"

#include <map>
#include <set>

namespace dz::providers::test {
namespace {

// Each test here writes the same six-provider file and varies only its routing block, so any
// difference in the candidate list comes from routing alone.
class CandidateOrderTest : public ProviderTest {
  protected:
    void SetUp() override {
        ProviderTest::SetUp();
        Json providers = Json::object();
        // Each provider gets two placeholder keys. The limit cases below then multiply a model
        // count by a key count of 1 or 2.
        for (const char* p : {"groq", "openrouter", "openai", "anthropic", "gemini", "deepseek"})
            providers[p] =
                Json{{"api_keys", Json::array({std::string(p) + "-key-0001", std::string(p) + "-key-0002"})}};
        // groq is the active provider, and the mode test expects it to stay first whatever the
        // shuffle.
        base_file = provider_file("groq", providers);
    }

    // The provider order of a list (each provider once, in order of first appearance).
    static std::vector<std::string> provider_order(const std::vector<ChatCandidate>& list) {
        // Only a change from the previous candidate starts a new entry. A provider whose
        // candidates were split by another would appear twice, so the size check in the mode test
        // also shows that candidates stay grouped by provider.
        std::vector<std::string> order;
        for (const auto& c : list)
            if (order.empty() || order.back() != c.provider) order.push_back(c.provider);
        return order;
    }

    // iter_chat_provider_entries takes no routing argument, so the routing reaches it only through
    // the provider file written here.
    std::vector<ChatCandidate> list_with(const Json& routing) {
        Json doc = base_file;
        doc["routing"] = routing;
        write_provider_file(doc);
        return iter_chat_provider_entries();
    }

    Json base_file;
};

TEST_F(CandidateOrderTest, LimitsBoundModelsAndKeysPerProvider) {
    struct Case {
        Json routing;
        // Worked counts: the default model limit is 3, so groq gives min(5,3)×2 = 6. A model limit
        // of 1 gives 1×2 = 2 for every provider. A key limit of 1 gives groq 3×1 = 3. Limits of 8
        // let groq reach its full 5×2 = 10.
        std::size_t groq, openai, deepseek; // groq has 5 models, openai 2, deepseek 1; each 2 keys
    };
    const Case cases[] = {
        {Json::object(), 6, 4, 2},
        {Json{{"per_provider_model_limit", 1}}, 2, 2, 2},
        {Json{{"per_provider_key_limit", 1}}, 3, 2, 1},
        {Json{{"per_provider_model_limit", 1}, {"per_provider_key_limit", 1}}, 1, 1, 1},
        {Json{{"per_provider_model_limit", 8}, {"per_provider_key_limit", 8}}, 10, 4, 2},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::size_t> counts;
        for (const auto& cand : list_with(c.routing))
            ++counts[cand.provider];
        EXPECT_EQ(counts["groq"], c.groq) << c.routing.dump();
        EXPECT_EQ(counts["openai"], c.openai) << c.routing.dump();
        EXPECT_EQ(counts["deepseek"], c.deepseek) << c.routing.dump();
    }
}

TEST_F(CandidateOrderTest, SelectionModesOrderProviders) {
    const std::vector<std::string> priority = {"groq",      "openrouter", "openai",
                                               "anthropic", "gemini",     "deepseek"};
    EXPECT_EQ(provider_order(list_with(Json{{"selection_mode", "priority"}})), priority);
    // Without mixing, no mode shuffles.
    for (std::uint64_t seed = 1; seed <= 5; ++seed) {
        // Reseeding before each list shows that, with mixing off, the order stays at priority
        // whatever the random source yields.
        seed_provider_random(seed);
        EXPECT_EQ(
            provider_order(list_with(Json{{"selection_mode", "random"}, {"mix_chat_providers", false}})),
            priority);
    }
    // The preferred provider always leads; "random" shuffles the rest, "balanced_random" too.
    for (const char* mode : {"random", "balanced_random"}) {
        // Collecting the orders seen over twelve seeds lets the test require that shuffling really
        // happens, not just that each order is a valid permutation.
        std::set<std::vector<std::string>> seen;
        for (std::uint64_t seed = 1; seed <= 12; ++seed) {
            seed_provider_random(seed);
            auto order = provider_order(list_with(Json{{"selection_mode", mode}}));
            ASSERT_EQ(order.size(), priority.size()) << mode;
            EXPECT_EQ(order.front(), "groq") << mode;
            EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
                      std::set<std::string>(priority.begin(), priority.end()));
            seen.insert(order);
        }
        EXPECT_GT(seen.size(), 1u) << mode << " never changed the order";
    }
}

} // namespace
} // namespace dz::providers::test
