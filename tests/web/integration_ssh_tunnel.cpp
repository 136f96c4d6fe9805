// The SSH tunnel of public access against a real OpenSSH server on a loopback port. The server runs with a
// temporary host key and a forced command that announces an address the way the tunnel service does and
// keeps the session open until the test tells it to drop; it lets the server pick the forwarded port, so
// the test can also send requests through the tunnel.
#include "core/http.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "support/http_server.hpp"
#include "support/temp_runtime.hpp"
#include "web/public_access.hpp"
#include "web/ssh_tunnel.hpp"
#include "web/web_control.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using dz::Json;
using dz::testing::TempRuntime;
using dz::testing::write_file;
namespace fs = std::filesystem;
namespace web = dz::web;

namespace {

const std::string kToken = "Qm7rT2xKp9LwZ4sN8vB3cH6dF1gJ5yRa";

bool wait_until(const std::function<bool()>& done, double seconds = 40) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

std::string run(const std::vector<std::string>& argv) {
    dz::platform::RunOptions opts;
    opts.argv = argv;
    opts.argv[0] = dz::platform::program_path(argv[0]);
    opts.timeout_sec = 60;
    auto r = dz::platform::run_process(opts);
    EXPECT_TRUE(r.started && r.exit_code == 0) << argv[0] << ": " << r.error << r.out << r.err;
    return r.out;
}

int count_logs(const std::string& needle) {
    int n = 0;
    for (const auto& e : dz::get_web_logs(1200))
        if (e.value("text", "").find(needle) != std::string::npos) ++n;
    return n;
}

// The forwarded port the server allocated last, from the client's report in the log.
int allocated_port() {
    int port = 0;
    for (const auto& e : dz::get_web_logs(1200)) {
        std::string text = e.value("text", "");
        auto at = text.find("Allocated port ");
        if (at != std::string::npos) port = std::atoi(text.c_str() + at + 15);
    }
    return port;
}

class SshTunnelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string sshd = "/usr/sbin/sshd";
        ASSERT_TRUE(fs::exists(sshd)) << "the tests need the openssh-server package";
        // sshd run by root wants its privilege separation folder (the system service would make it).
        if (geteuid() == 0) fs::create_directories("/run/sshd");
        dir = rt.root / "sshd";
        fs::create_directories(dir);
        for (const char* key : {"host_a", "host_b", "client"})
            run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", key, "-f", (dir / key).string()});
        fs::copy_file(dir / "client.pub", dir / "authorized_keys");
        write_file(
            dir / "service.sh",
            "#!/bin/sh\n"
            "# Talks like the tunnel service: a banner with its own links, then the assigned address.\n"
            "n=$(cat '" +
                (dir / "count").string() +
                "' 2>/dev/null || echo 0); n=$((n + 1))\n"
                "echo $n > '" +
                (dir / "count").string() +
                "'\n"
                "echo '** Welcome. Docs: https://localhost.run/docs/ - news: "
                "https://twitter.com/localhost_run **'\n"
                "echo \"tun$n.lhr.life tunneled with tls termination, https://tun$n.lhr.life\"\n"
                "while [ ! -e '" +
                (dir / "drop").string() +
                "' ] && kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n"
                "rm -f '" +
                (dir / "drop").string() + "'\n");
        fs::permissions(dir / "service.sh", fs::perms::owner_all);
        port = dz::testing::unused_loopback_port();
        start_sshd("host_a");

        web::TunnelServiceSettings service;
        service.ssh_host = "127.0.0.1";
        service.ssh_port = port;
        service.login = getpwuid(geteuid())->pw_name;
        service.remote_port = 0; // the server picks a free port to forward
        service.identity_file = (dir / "client").string();
        service.restart_delay_sec = 0.2;
        service.max_restart_delay_sec = 1.0;
        web::set_tunnel_service(service);

        setenv("VIVI_WEB_PORT", "0", 1);
        rt.write(rt.data / "web_security.json",
                 Json{{"enable_public_tunnel", true}, {"api_token", kToken}}.dump());
        dz::clear_web_logs();
        ASSERT_TRUE(console_.start());
    }
    void TearDown() override {
        console_.stop();
        if (sshd_.pid() > 0) sshd_.kill_group(1.0);
        web::set_tunnel_service(web::TunnelServiceSettings{});
        unsetenv("VIVI_WEB_PORT");
    }

    void start_sshd(const std::string& host_key) {
        write_file(dir / "sshd_config",
                   "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                       (dir / host_key).string() + "\nPidFile none\nAuthorizedKeysFile " +
                       (dir / "authorized_keys").string() +
                       "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                       "PermitRootLogin prohibit-password\nAllowTcpForwarding remote\n"
                       "GatewayPorts no\nForceCommand " +
                       (dir / "service.sh").string() + "\nLogLevel ERROR\n");
        dz::platform::SpawnOptions opts;
        opts.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()};
        opts.merge_stderr = true;
        std::string error;
        ASSERT_TRUE(sshd_.spawn(opts, error)) << error;
        ASSERT_TRUE(wait_until([&] {
            return dz::http::get("http://127.0.0.1:" + std::to_string(port) + "/", {}, 1.0)
                       .error.find("connection refused") == std::string::npos;
        })) << "sshd did not listen";
    }
    void stop_sshd() { sshd_.kill_group(1.0); }
    void drop_session() { write_file(dir / "drop", ""); }
    bool state_is(const std::string& tunnel, const std::string& url = "") {
        auto s = web::public_web_state();
        return s.tunnel == tunnel && (url.empty() || s.url == url);
    }

    TempRuntime rt;
    fs::path dir;
    int port = 0;
    dz::platform::Child sshd_;
    web::WebConsole console_;
};

TEST_F(SshTunnelTest, PublicUrlAndLabelAreSetAndTunnelTrafficIsNeverLocal) {
    ASSERT_TRUE(wait_until([&] { return state_is("up"); })) << web::public_web_state().error;
    auto s = web::public_web_state();
    EXPECT_EQ(s.url, "https://tun1.lhr.life");
    EXPECT_EQ(s.provider, "ssh-tunnel");
    EXPECT_FALSE(s.qr_base64.empty());
    Json status = web::build_status_object();
    EXPECT_EQ(status["public_url"], "https://tun1.lhr.life");
    EXPECT_EQ(status["public_provider"], "ssh-tunnel");
    EXPECT_EQ(status["public_tunnel"]["state"], "up");
    // The host key was trusted on first use and kept in the data folder.
    std::string known = dz::testing::read_file(web::tunnel_known_hosts_file());
    std::string key_a = dz::testing::read_file(dir / "host_a.pub");
    EXPECT_NE(known.find(key_a.substr(key_a.find(' ') + 1, 40)), std::string::npos) << known;

    // Requests that come through the tunnel reach the console, and the access rule treats them as remote.
    ASSERT_TRUE(wait_until([] { return allocated_port() > 0; }));
    std::string through = "http://127.0.0.1:" + std::to_string(allocated_port());
    auto bare = dz::http::get(through + "/api/status");
    EXPECT_EQ(bare.status, 401) << bare.error << bare.body;
    EXPECT_EQ(dz::parse_json(bare.body).value_or(Json())["error"], "web api token required");
    auto with_token = dz::http::get(through + "/api/status", {{"X-Vivi-Token", kToken}});
    EXPECT_EQ(with_token.status, 200);
    auto page = dz::http::get(through + "/");
    EXPECT_NE(page.body.find("\"token_required\""), std::string::npos);
    EXPECT_EQ(page.body.find(kToken), std::string::npos);
}

TEST_F(SshTunnelTest, TheTunnelRestartsAfterTheServerDrops) {
    ASSERT_TRUE(wait_until([&] { return state_is("up", "https://tun1.lhr.life"); }));
    drop_session();
    // The address of the dropped session is not shown any longer; the next session brings a new one.
    ASSERT_TRUE(wait_until([&] { return state_is("up", "https://tun2.lhr.life"); }))
        << web::public_web_state().tunnel << " " << web::public_web_state().url;
    EXPECT_EQ(web::public_web_state().provider, "ssh-tunnel");
    EXPECT_GE(count_logs("[ssh-tunnel] tun2.lhr.life tunneled"), 1);
}

TEST_F(SshTunnelTest, AChangedHostKeyStopsTheTunnel) {
    ASSERT_TRUE(wait_until([&] { return state_is("up", "https://tun1.lhr.life"); }));
    const std::string known_before = dz::testing::read_file(web::tunnel_known_hosts_file());
    // Another server answers on the same address with another key; the open session then ends.
    stop_sshd();
    start_sshd("host_b");
    drop_session();
    ASSERT_TRUE(wait_until([&] { return state_is("refused"); })) << web::public_web_state().tunnel;
    auto s = web::public_web_state();
    EXPECT_EQ(s.provider, "local");
    EXPECT_EQ(s.url.rfind("http://127.0.0.1:", 0), 0u) << s.url;
    EXPECT_NE(s.error.find("主機金鑰"), std::string::npos) << s.error;
    EXPECT_EQ(count_logs("has changed since it was first trusted"), 1);
    // Not started again: after many restart delays the state and the remembered key are unchanged.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(state_is("refused"));
    EXPECT_EQ(count_logs("has changed since it was first trusted"), 1);
    EXPECT_EQ(dz::testing::read_file(web::tunnel_known_hosts_file()), known_before);
}

TEST_F(SshTunnelTest, SwitchingPublicAccessOffClosesTheTunnel) {
    ASSERT_TRUE(wait_until([&] { return state_is("up"); }));
    ASSERT_TRUE(wait_until([] { return allocated_port() > 0; }));
    const int forwarded = allocated_port();
    rt.write(rt.data / "web_security.json",
             Json{{"enable_public_tunnel", false}, {"api_token", kToken}}.dump());
    web::refresh_web_urls();
    auto s = web::public_web_state();
    EXPECT_EQ(s.tunnel, "off");
    EXPECT_EQ(s.provider, "local");
    EXPECT_EQ(s.url, web::local_url());
    // The client is gone, and with it the forwarded port on the server.
    EXPECT_TRUE(wait_until([&] {
        return dz::http::get("http://127.0.0.1:" + std::to_string(forwarded) + "/", {}, 2.0)
                   .error.find("connection refused") != std::string::npos;
    }));
}

} // namespace
