/*
 * Checks the web API access rule: whether a request is allowed depends on where it comes from,
 * whether it carries a token and where that token sits. Also checks the order in which tokens are
 * extracted, Host parsing and locality, secret masking, and how web_security.json is normalised
 * and re-read. A builder turns three enums into a RequestView, and RuleMatrix runs every case
 * through all four carriers, so a verdict must not depend on where the token travels. The last
 * test pins time with a manual clock, so a changed file must be noticed even within one instant.
 */
#include "core/clock.hpp"
#include "core/json_store.hpp"
#include "support/temp_runtime.hpp"
#include "web/access.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

using dz::Json;
using dz::web::RequestView;

namespace {

enum class Where { local, remote };
enum class Given { none, right, wrong };
enum class Carrier { header, bearer, query, body };

// Remote requests get a documentation-range peer and a non-loopback Host. With Given::none no
// token is attached, whatever the carrier.
RequestView request(Where where, Given given, Carrier carrier) {
    RequestView r;
    r.peer = where == Where::local ? "127.0.0.1" : "203.0.113.9";
    r.headers.emplace("host", where == Where::local ? "127.0.0.1:5050" : "agent.example.net");
    if (given == Given::none) return r;
    std::string token = given == Given::right ? "s3cret-token" : "nope";
    switch (carrier) {
    case Carrier::header:
        r.headers.emplace("x-vivi-token", token);
        break;
    case Carrier::bearer:
        // The upper-case "BEARER" scheme must still be recognised.
        r.headers.emplace("authorization", "BEARER " + token);
        break;
    case Carrier::query:
        r.query.emplace("token", token);
        break;
    case Carrier::body:
        r.body = Json{{"token", token}};
        break;
    }
    return r;
}

} // namespace

TEST(WebAccess, RuleMatrix) {
    // Three configurations: a token set, no token (all defaults), and the API left open with
    // require_token_for_api off.
    Json with_token = dz::web::normalize_web_security(Json{{"api_token", "s3cret-token"}});
    Json no_token = dz::web::normalize_web_security(Json::object());
    Json open = dz::web::normalize_web_security(Json{{"require_token_for_api", false}});
    struct Case {
        const Json* security;
        Where where;
        Given given;
        // When a refusal is expected, the status must also be 401.
        std::string refusal; // empty: allowed
    } cases[] = {
        {&with_token, Where::local, Given::none, ""},
        {&with_token, Where::local, Given::right, ""},
        {&with_token, Where::local, Given::wrong, "web api token invalid"},
        {&with_token, Where::remote, Given::none, "web api token required"},
        {&with_token, Where::remote, Given::right, ""},
        {&with_token, Where::remote, Given::wrong, "web api token invalid"},
        {&no_token, Where::local, Given::none, ""},
        {&no_token, Where::local, Given::wrong, ""},
        {&no_token, Where::remote, Given::none, "web api token required for non-local access"},
        {&no_token, Where::remote, Given::right, "web api token required for non-local access"},
        {&open, Where::remote, Given::none, ""},
        {&open, Where::local, Given::none, ""},
    };
    // Each case is repeated with every carrier.
    for (const auto& c : cases) {
        for (Carrier carrier : {Carrier::header, Carrier::bearer, Carrier::query, Carrier::body}) {
            auto d = dz::web::web_api_access_allowed(request(c.where, c.given, carrier), *c.security);
            EXPECT_EQ(d.allowed, c.refusal.empty())
                << c.security->dump() << " local=" << (c.where == Where::local) << " given=" << int(c.given)
                << " carrier=" << int(carrier);
            if (!c.refusal.empty()) {
                EXPECT_EQ(d.reason, c.refusal);
                EXPECT_EQ(d.status, 401);
            }
        }
    }
    // Local callers without a token are refused too once localhost is not trusted.
    Json strict =
        dz::web::normalize_web_security(Json{{"api_token", "t"}, {"allow_localhost_without_token", false}});
    // With allow_localhost_without_token off, a local caller is refused with the same reason as a
    // remote one.
    EXPECT_EQ(
        dz::web::web_api_access_allowed(request(Where::local, Given::none, Carrier::header), strict).reason,
        "web api token required");
}

// A non-empty x-vivi-token beats a Bearer token, which beats the query. An empty "Bearer " falls
// through to the query value, which is trimmed. A body token is used, but a cookie never is.
TEST(WebAccess, TokenExtractionOrder) {
    RequestView r;
    r.headers.emplace("authorization", "Bearer ");
    r.query.emplace("token", " from-query ");
    EXPECT_EQ(dz::web::extract_request_token(r), "from-query");
    // After this insert and the erase below, the test expects the remaining authorization value to
    // be "bearer from-bearer", which now wins over the query.
    r.headers.emplace("authorization", "bearer from-bearer");
    r.headers.erase(r.headers.find("authorization"));
    EXPECT_EQ(dz::web::extract_request_token(r), "from-bearer");
    r.headers.emplace("x-vivi-token", "from-header");
    EXPECT_EQ(dz::web::extract_request_token(r), "from-header");
    RequestView b;
    b.body = Json{{"token", "from-body"}};
    EXPECT_EQ(dz::web::extract_request_token(b), "from-body");
    b.headers.emplace("cookie", "token=from-cookie");
    b.body = Json::object();
    EXPECT_EQ(dz::web::extract_request_token(b), "");
}

// Hosts are trimmed and lower-cased, ports are dropped and bracketed IPv6 is unwrapped. Malformed
// forms come back unchanged: an unclosed bracket, text after "]", or a non-numeric port.
TEST(WebAccess, HostExtractionAndLocality) {
    struct Case {
        std::string text, host;
    } hosts[] = {
        {" LOCALHOST:5050 ", "localhost"},
        {"[::1]:5050", "::1"},
        {"::1", "::1"},
        {"127.0.0.1", "127.0.0.1"},
        {"", ""},
        {"example.com", "example.com"},
        {"[fe80::1", "[fe80::1"},
        {"[::1].evil.com", "[::1].evil.com"},
        {"[::1]:80x", "[::1]:80x"},
        {"localhost:evil", "localhost:evil"},
    };
    for (const auto& c : hosts)
        EXPECT_EQ(dz::web::extract_host(c.text), c.host) << c.text;

    // Locality needs a loopback peer (an IPv4-mapped one included) and a local or absent Host. Any
    // proxy header makes a request non-local even when it names loopback, and so do two Host
    // headers in either order.
    struct Local {
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        bool local;
    } cases[] = {
        {"::1", {{"host", "[::1]:5050"}}, true},
        {"127.0.0.1", {}, true},
        {"192.168.1.20", {{"host", "localhost:5050"}}, false},
        {"127.0.0.1", {{"host", "agent.example.net"}}, false},
        {"127.0.0.1", {{"host", "127.0.0.1:5050"}, {"x-forwarded-for", "127.0.0.1"}}, false},
        {"127.0.0.1", {{"host", "127.0.0.1:5050"}, {"forwarded", "for=127.0.0.1"}}, false},
        {"127.0.0.1", {{"host", "127.0.0.1:5050"}, {"x-real-ip", "127.0.0.1"}}, false},
        {"::ffff:127.0.0.1", {{"host", "localhost"}}, true},
        {"127.0.0.1", {{"host", "[::1].evil.com"}}, false},
        {"127.0.0.1", {{"host", "127.0.0.1:5050"}, {"host", "agent.example.net"}}, false},
        {"127.0.0.1", {{"host", "agent.example.net"}, {"host", "127.0.0.1:5050"}}, false},
    };
    for (const auto& c : cases) {
        RequestView r;
        r.peer = c.peer;
        for (const auto& h : c.headers)
            r.headers.emplace(h.first, h.second);
        EXPECT_EQ(dz::web::request_is_local(r), c.local) << c.peer;
    }
}

// Up to 15 characters are masked whole. From 16 on, the first 4 and last 2 are kept and the length
// is preserved. Blanks are trimmed first, so the 24-character case becomes 20: 4 + 14 stars + 2.
TEST(WebAccess, MaskingLengths) {
    struct Case {
        std::string secret, masked;
    } cases[] = {
        {"", ""},
        {"abc", "***"},
        {"abcdef", "******"},
        {"abcdefg", "*******"}, // short secrets are masked whole
        {"abcdefghijklmno", std::string(15, '*')},
        {"abcdefghijklmnop", "abcd**********op"},
        {"  abcdefghijklmnopqrst  ", "abcd**************st"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dz::web::mask_secret_text(c.secret), c.masked) << c.secret;
}

TEST(WebAccess, SecurityFileNormalisationAndUpdates) {
    dz::testing::TempRuntime rt;
    // The alias "token" is read as api_token and trimmed, 0 becomes false, the unknown "extra" is
    // dropped and the defaults are filled in.
    rt.write(rt.data / "web_security.json", R"({"token": " abc ", "require_token_for_api": 0, "extra": 1})");
    Json sec = dz::web::ensure_web_security_file();
    EXPECT_EQ(sec, (Json{{"enable_public_tunnel", false},
                         {"require_token_for_api", false},
                         {"allow_localhost_without_token", true},
                         {"api_token", "abc"}}));
    // The normalised form is written back to disk.
    EXPECT_EQ(dz::load_json(rt.data / "web_security.json"), sec);
    // (Public access needs a strong token, so another switch shows that "__KEEP__" keeps the token.)
    auto keep = dz::web::set_web_security_config(
        Json{{"api_token", "__KEEP__"}, {"allow_localhost_without_token", false}});
    EXPECT_EQ(keep.message, "web security updated");
    // The plain token is blanked in the reply, and the 3-character "abc" shows as "***".
    EXPECT_EQ(keep.masked["api_token"], "");
    EXPECT_EQ(keep.masked["token_masked"], "***");
    EXPECT_EQ(dz::web::ensure_web_security_file()["api_token"], "abc");
    EXPECT_EQ(dz::web::ensure_web_security_file()["allow_localhost_without_token"], false);
    // Each of these values, sent under the alias key, clears a stored token.
    for (const char* clearing : {"", "__MASKED__", "***"}) {
        dz::web::set_web_security_config(Json{{"api_token", "x1"}});
        dz::web::set_web_security_config(Json{{"token", clearing}});
        EXPECT_EQ(dz::web::ensure_web_security_file()["api_token"], "") << clearing;
    }
}

TEST(WebAccess, EveryChangeOfTheSecurityFileAppliesToTheNextRequest) {
    // The parsed file is kept between requests; whoever changes the file and however, the next request
    // must see the change.
    dz::testing::TempRuntime rt;
    // Time stands still except where the last case advances it, so change detection cannot rely on
    // the clock moving between requests.
    auto clk = std::make_shared<dz::ManualClock>(1767225600.0);
    dz::set_clock(clk);
    const auto file = rt.data / "web_security.json";
    auto token_of = [] { return dz::web::ensure_web_security_file()["api_token"].get<std::string>(); };
    EXPECT_EQ(token_of(), "");
    struct Case {
        const char* how;
        std::function<void()> change;
        std::string token;
    } cases[] = {
        {"through the store",
         [&] {
             dz::save_json(file, Json{{"api_token", "token-one"}});
         },
         "token-one"},
        {"rewritten in place, another size", [&] { rt.write(file, R"({"api_token": "token-three"})"); },
         "token-three"},
        {"by another process",
         [&] {
             // The child writes through the store and leaves with _exit, skipping the parent's
             // test cleanup. The parent waits, so the file is complete before the next read.
             pid_t pid = fork();
             if (pid == 0) {
                 dz::save_json(file, Json{{"api_token", "token-child"}});
                 _exit(0);
             }
             waitpid(pid, nullptr, 0);
         },
         "token-child"},
        {"removed", [&] { std::filesystem::remove(file); }, ""},
        {"rewritten in place, same size, same instant",
         [&] {
             // The first write is read and cached at once. The second has the same size and, on
             // the manual clock, the same instant, so size and time may not tell the two apart.
             // After a 1.5 s advance the next read must give "bbbb".
             rt.write(file, R"({"api_token": "aaaa"})");
             EXPECT_EQ(token_of(), "aaaa");
             rt.write(file, R"({"api_token": "bbbb"})");
             clk->advance(1.5);
         },
         "bbbb"},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(token_of(), c.token) << c.how;
        // A second read checks that the refreshed value is what stays cached.
        EXPECT_EQ(token_of(), c.token) << c.how << " (asked again)";
    }
    // Restores the default clock for the tests that follow.
    dz::set_clock(nullptr);
}
