// The web tools' actions through the dispatcher's web-side frame, with the real safety wiring.
#include "actions/dispatch/dispatcher.hpp"
#include "core/log.hpp"
#include "webtools/register.hpp"
#include "webtools_test_env.hpp"

namespace dz::webtools::test {
namespace {

class DispatchTest : public WebToolsTest {
  protected:
    void SetUp() override {
        WebToolsTest::SetUp();
        // Console echo is turned off, and the web tools are registered with default services so
        // the dispatcher can find their handlers.
        dz::set_console_echo(false);
        register_webtools({});
    }
};

TEST_F(DispatchTest, ActionsReachTheirHandlers) {
    // A payload may sit under a key named after its type or directly beside "type"; the result is
    // text, and a structured result appears in it in a Python-like form such as "'ok': True".
    struct Case {
        Json action;
        bool ok;
        std::string result_part; // in the ActionResult's "result"
    } cases[] = {
        {{{"type", "download"},
          {"download", {{"url", site.url("/files/final.txt")}, {"folder", "outputs/dl"}}}},
         true,
         "final.txt"},
        {{{"type", "download"}, {"url", site.url("/files/final.txt")}, {"path", "/etc/x.txt"}}, false, ""},
        {{{"type", "image_search"}, {"image_search", {{"query", "cats"}, {"limit", 2}}}}, true, "'count': 2"},
        {{{"type", "image_generate"},
          {"image_generate", {{"prompt", "blue"}, {"allow_public_fallback", false}}}},
         true,
         "local-fallback"},
        {{{"type", "browser_task"},
          {"browser_task", {{"steps", {{{"action", "fetch"}, {"url", site.url("/about")}}}}}}},
         true,
         "'ok': True"},
        {{{"type", "browser_task"}, {"browser_task", {{"steps", {{{"action", "fly"}}}}}}},
         false,
         "unsupported browser_task action: fly"},
        {{{"type", "browser"}, {"task", "Open example.test"}}, true, "opened host: https://example.test"},
        {{{"type", "interpreter"}, {"interpreter", {{"task", "see https://x.test/y"}}}},
         true,
         "opened url: https://x.test/y"},
        {{{"type", "browser"}, {"task", " "}}, false, "empty task"},
    };
    for (const auto& c : cases) {
        Json r = dz::actions::execute_web_action(c.action);
        ASSERT_TRUE(r.is_object()) << c.action.dump() << " -> " << r.dump();
        EXPECT_EQ(r["ok"], c.ok) << c.action.dump() << " -> " << r.dump();
        // An empty result_part is always found, so in the cases that give one only ok is checked.
        EXPECT_NE(r["result"].get<std::string>().find(c.result_part), std::string::npos) << r.dump();
    }
}

} // namespace
} // namespace dz::webtools::test
