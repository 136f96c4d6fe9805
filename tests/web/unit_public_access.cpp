// Public access: reading the tunnel service's announcements, the ngrok client's log and configuration, the
// token rule, and the ssh client's safety options.
#include "support/temp_runtime.hpp"
#include "web/access.hpp"
#include "web/ngrok_tunnel.hpp"
#include "web/public_access.hpp"
#include "web/ssh_tunnel.hpp"
#include "web/tunnel_service.hpp"

#include <algorithm>
#include <gtest/gtest.h>

using dz::Json;
using dz::testing::TempRuntime;
using namespace dz::web;

namespace {

TEST(PublicUrl, TheAssignedAddressWinsOverBannerLinks) {
    const TunnelServiceSettings service; // the service's own host names
    const struct {
        const char* line;
        const char* url;
    } cases[] = {
        // A banner line with a documentation link and the assigned address.
        {"see https://localhost.run/docs/ then abc123.lhr.life tunneled with tls termination, "
         "https://abc123.lhr.life",
         "https://abc123.lhr.life"},
        // Trailing full stops, commas and closing parentheses are not part of the address.
        {"your address (https://k9.lhr.life).", "https://k9.lhr.life"},
        {"open https://k9.lhrtunnel.link, now", "https://k9.lhrtunnel.link"},
        // Only the service's own pages, its social page or loopback: nothing.
        {"https://localhost.run", ""},
        {"manage at https://admin.localhost.run/ and https://twitter.com/localhost_run", ""},
        {"follow https://www.twitter.com/localhost_run", ""},
        {"forwarding to http://127.0.0.1:5050 and http://localhost:5050/", ""},
        {"read http://docs.example.net/faq first", ""},
        {"read http://help.example.net/guide first", "http://help.example.net/guide"},
        {"https://something.example.org/docs/intro", ""},
        // An address under the assigned suffixes beats one that only names the service's domain, which
        // beats any other host; among equals the first one counts.
        {"https://other.example.org https://x.localhost.run.example https://z.lhr.life",
         "https://z.lhr.life"},
        {"https://other.example.org https://x.localhost.run.example", "https://x.localhost.run.example"},
        {"https://one.example.org https://two.example.org", "https://one.example.org"},
        // Quotes and angle brackets end an address; a suffix must be a whole label.
        {"<https://q1.lhr.life>'", "https://q1.lhr.life"},
        {"\"https://evil-lhr.life\" https://ok.lhr.life", "https://ok.lhr.life"},
        {"no address here", ""},
        {"https://", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extract_public_url(c.line, service), c.url) << c.line;
}

TEST(Ngrok, LogLinesAndConfiguration) {
    EXPECT_EQ(
        ngrok_public_url("t=2026-01-01T10:00:00+0000 lvl=info msg=\"started tunnel\" obj=tunnels "
                         "name=command_line addr=http://127.0.0.1:40111 url=https://ab12.ngrok-free.app"),
        "https://ab12.ngrok-free.app");
    EXPECT_EQ(ngrok_public_url("lvl=info msg=\"client session established\" url=https://x.example"), "");
    EXPECT_EQ(ngrok_public_url("msg=\"started tunnel\" url=ftp://nope"), "");
    const struct {
        const char* config;
        const char* token;
    } configs[] = {
        {"version: \"2\"\nauthtoken: 2abcDEF\n", "2abcDEF"},
        {"version: 3\nagent:\n    authtoken: 'xyz789'\n", "xyz789"},
        {"authtoken: \"\"\nregion: eu\n", ""},
        {"region: eu\n", ""},
    };
    for (const auto& c : configs)
        EXPECT_EQ(ngrok_config_authtoken(c.config), c.token) << c.config;
}

TEST(PublicAccess, TokenMustBeLongAndVaried) {
    const struct {
        std::string token;
        bool strong;
    } cases[] = {
        {"", false},
        {"abcdefghijklmnopqrstuvw", false},          // 23 characters
        {"abcdefghijklmnopqrstuvwx", true},          // 24
        {"  abcdefghijklmnopqrstuvw  ", false},      // blanks around do not count
        {"abababababababababababababababab", false}, // long, but a pattern of two
        {"Qm7rT2xKp9LwZ4sN8vB3cH6dF1gJ5yRa", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strong_web_token(c.token), c.strong) << c.token;
}

TEST(PublicAccess, SwitchingOnNeedsAStrongTokenAndSavesNothingOtherwise) {
    TempRuntime rt;
    ensure_web_security_file();
    auto weak = set_web_security_config(Json{{"enable_public_tunnel", true}, {"api_token", "short-token"}});
    EXPECT_FALSE(weak.ok);
    EXPECT_EQ(weak.message, kWeakTokenRefusal);
    Json stored = ensure_web_security_file();
    EXPECT_EQ(stored["enable_public_tunnel"], false);
    EXPECT_EQ(stored["api_token"], "");
    // No token at all, and the stored one kept with "__KEEP__" while it is weak: refused too.
    EXPECT_FALSE(set_web_security_config(Json{{"enable_public_tunnel", true}}).ok);
    ASSERT_TRUE(set_web_security_config(Json{{"api_token", "weak"}}).ok);
    EXPECT_FALSE(set_web_security_config(Json{{"enable_public_tunnel", true}, {"api_token", "__KEEP__"}}).ok);

    const std::string strong = "Qm7rT2xKp9LwZ4sN8vB3cH6dF1gJ5yRa";
    auto on = set_web_security_config(Json{{"enable_public_tunnel", true}, {"api_token", strong}});
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.masked["api_token"], "");
    EXPECT_EQ(ensure_web_security_file()["enable_public_tunnel"], true);
    // Clearing the token while public access is on is refused; switching it off with the token works.
    EXPECT_FALSE(set_web_security_config(Json{{"api_token", ""}}).ok);
    EXPECT_EQ(ensure_web_security_file()["api_token"], strong);
    EXPECT_TRUE(set_web_security_config(Json{{"enable_public_tunnel", false}, {"api_token", ""}}).ok);
}

TEST(PublicAccess, RefreshKeepsTheConsoleLocalWhenTheTokenIsWeak) {
    // A hand-edited file can switch public access on with any token: the refresh refuses to open a tunnel.
    TempRuntime rt;
    rt.write(rt.data / "web_security.json", R"({"enable_public_tunnel": true, "api_token": "abc"})");
    set_tunnel_entrance_port(1); // a port, so that only the token can stop it
    refresh_web_urls(0.1);
    PublicWebState s = public_web_state();
    EXPECT_EQ(s.provider, "local");
    EXPECT_EQ(s.tunnel, "refused");
    EXPECT_EQ(s.error, kWeakTokenRefusal);
    EXPECT_FALSE(s.qr_base64.empty()) << "the local address still gets its code";
    rt.write(rt.data / "web_security.json", R"({"enable_public_tunnel": false})");
    refresh_web_urls(0.1);
    EXPECT_EQ(public_web_state().tunnel, "off");
    EXPECT_EQ(public_web_state().error, "");
    set_tunnel_entrance_port(0);
}

TEST(SshTunnel, ClientChecksHostKeysAndOffersNoKeyOfTheUser) {
    TunnelServiceSettings service;
    auto argv = ssh_tunnel_argv("/usr/bin/ssh", service, 40123, "/data/tunnel_known_hosts");
    auto has = [&](const std::string& s) { return std::find(argv.begin(), argv.end(), s) != argv.end(); };
    EXPECT_TRUE(has("StrictHostKeyChecking=accept-new"));
    EXPECT_TRUE(has("UserKnownHostsFile=/data/tunnel_known_hosts"));
    EXPECT_TRUE(has("GlobalKnownHostsFile=/dev/null"));
    EXPECT_TRUE(has("IdentityFile=none"));
    EXPECT_TRUE(has("IdentitiesOnly=yes"));
    EXPECT_TRUE(has("BatchMode=yes"));
    EXPECT_TRUE(has("ExitOnForwardFailure=yes"));
    EXPECT_TRUE(has("ServerAliveInterval=30"));
    EXPECT_TRUE(has("80:127.0.0.1:40123"));
    EXPECT_EQ(argv.back(), "nokey@localhost.run");
    for (const auto& a : argv) {
        EXPECT_NE(a, "StrictHostKeyChecking=no");
        EXPECT_NE(a, "UserKnownHostsFile=/dev/null");
    }
    EXPECT_TRUE(is_host_key_refusal("@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @"));
    EXPECT_TRUE(is_host_key_refusal("Host key verification failed."));
    EXPECT_FALSE(is_host_key_refusal("Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list"));
}

} // namespace
