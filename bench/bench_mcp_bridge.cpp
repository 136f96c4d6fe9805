// The MCP bridge's own cost per call. Every iteration makes the same echo call twice: once through the
// bridge (`execute_mcp_action`: configuration read, policy check, clean environment, tethered start,
// handshake, matching, ending the server) and once with the least a client can do over the same transport
// (spawn or POST, the same handshake messages, read the answer, end). Counters:
//   bridge_ms   the bridge's call
//   server_ms   the bare client's call: the server's start and answer time
//   overhead_ms bridge_ms - server_ms (target: under 5 ms)
//   start_ms    (command servers) from the spawn to the server's answer to initialize
//   exit_ms     (command servers) from the answer to the server's end once asked to end
// Peers: an instantly answering native server (so that a slow start does not hide the bridge's cost), and
// the npm "everything" server over stdio and over streamable HTTP.
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "mcp/bridge.hpp"
#include "mcp/config.hpp"
#include "platform/process.hpp"
#include "support/mcp_peers.hpp"
#include "support/temp_runtime.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <poll.h>
#include <unistd.h>

namespace {

using dz::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

const Json kEcho{{"message", "benchmark echo"}};

Json init_message(const char* id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", "2024-11-05"},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
}
Json call_message(const char* id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", "tools/call"},
                {"params", {{"name", "echo"}, {"arguments", kEcho}}}};
}
const Json kInitialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

// Reads standard output until a line answers `id`.
bool read_answer(dz::platform::Child& c, std::string& buf, const char* id) {
    char chunk[65536];
    for (;;) {
        for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
            auto msg = dz::parse_json(std::string_view(buf).substr(0, nl));
            buf.erase(0, nl + 1);
            if (msg && msg->is_object() && msg->value("id", Json()) == id) return true;
        }
        pollfd p{c.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return false;
        ssize_t n = ::read(c.stdout_fd(), chunk, sizeof chunk);
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
    }
}

struct BareTimes {
    double total = -1; // spawn to the server's end
    double start = 0;  // spawn to the answer to initialize
    double exit = 0;   // answer to the server's end, once its input closed
};

// The bare client: spawn, handshake, call, then end the server as the bridge does (input closed, SIGTERM
// to the group, up to 100 ms, then SIGKILL).
BareTimes bare_stdio_call(const std::vector<std::string>& argv) {
    auto t0 = Clock::now();
    dz::platform::Child c;
    dz::platform::SpawnOptions so;
    so.argv = argv;
    so.pipe_stdin = true;
    std::string error, buf;
    if (!c.spawn(so, error)) return {};
    c.write_stdin(init_message("i").dump() + "\n");
    bool ok = read_answer(c, buf, "i");
    double start = ms_since(t0);
    c.write_stdin(kInitialized.dump() + "\n" + call_message("c").dump() + "\n");
    ok = ok && read_answer(c, buf, "c");
    auto answered = Clock::now();
    c.close_stdin();
    if (c.running()) ::kill(-c.pid(), SIGTERM);
    while (c.running() && ms_since(answered) < 100)
        ::usleep(500);
    ::kill(-c.pid(), SIGKILL);
    c.wait();
    if (!ok) return {};
    return {ms_since(t0), start, ms_since(answered)};
}

// The bare client over HTTP: the same four exchanges as a session of the bridge.
double bare_http_call(const std::string& endpoint) {
    auto t0 = Clock::now();
    dz::http::Headers h{{"Content-Type", "application/json"},
                        {"Accept", "application/json, text/event-stream"}};
    auto post = [&](const Json& body) { return dz::http::post_json(endpoint, body.dump(), h, 30); };
    auto init = post(init_message("i"));
    h.emplace_back("Mcp-Session-Id", init.header("mcp-session-id"));
    h.emplace_back("MCP-Protocol-Version", "2024-11-05");
    post(kInitialized);
    auto answer = post(call_message("c"));
    dz::http::Request del;
    del.method = "DELETE";
    del.url = endpoint;
    del.headers = h;
    dz::http::send(del);
    bool ok = answer.status == 200 && answer.body.find("benchmark echo") != std::string::npos;
    return ok ? ms_since(t0) : -1;
}

struct Bench {
    std::unique_ptr<dz::testing::TempRuntime> rt = std::make_unique<dz::testing::TempRuntime>();
    Bench() { dz::set_console_echo(false); }
    void configure(const Json& server) {
        dz::mcp::save_mcp_config_file(dz::mcp::mcp_servers_file(), Json{{"servers", Json::array({server})}});
    }
    bool bridge_call() {
        auto r = dz::mcp::execute_mcp_action(
            dz::mcp::mcp_servers_file(),
            {{"operation", "call_tool"}, {"server", "peer"}, {"tool", "echo"}, {"arguments", kEcho}});
        return r.ok;
    }
};

void report(benchmark::State& state, double bridge, double server, int n) {
    state.counters["bridge_ms"] = bridge / n;
    state.counters["server_ms"] = server / n;
    state.counters["overhead_ms"] = (bridge - server) / n;
}

void run_stdio(benchmark::State& state, const std::vector<std::string>& argv) {
    Bench b;
    Json args = Json::array();
    for (std::size_t i = 1; i < argv.size(); ++i)
        args.push_back(argv[i]);
    b.configure(
        {{"name", "peer"}, {"transport", "command"}, {"command", argv[0]}, {"args", args}, {"timeout", 60}});
    double bridge = 0, server = 0, start = 0, exit = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        if (!b.bridge_call()) {
            state.SkipWithError("bridge call failed");
            return;
        }
        bridge += ms_since(t);
        BareTimes bare = bare_stdio_call(argv);
        if (bare.total < 0) {
            state.SkipWithError("bare call failed");
            return;
        }
        server += bare.total;
        start += bare.start;
        exit += bare.exit;
        ++n;
    }
    report(state, bridge, server, n);
    state.counters["start_ms"] = start / n;
    state.counters["exit_ms"] = exit / n;
}

void BM_StdioEchoInstantServer(benchmark::State& state) {
    run_stdio(state, {MCP_INSTANT_SERVER});
}
BENCHMARK(BM_StdioEchoInstantServer)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_StdioEchoEverything(benchmark::State& state) {
    if (!dz::testing::node_available()) {
        state.SkipWithError("node is not installed");
        return;
    }
    run_stdio(state, {dz::platform::find_on_path("node"), dz::testing::mcp_everything_entry(), "stdio"});
}
BENCHMARK(BM_StdioEchoEverything)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_HttpEchoEverything(benchmark::State& state) {
    if (!dz::testing::node_available()) {
        state.SkipWithError("node is not installed");
        return;
    }
    Bench b;
    dz::testing::EverythingHttpServer peer(b.rt->root);
    b.configure({{"name", "peer"}, {"endpoint", peer.endpoint()}});
    b.bridge_call(); // the server's first session warms its code paths for both clients
    double bridge = 0, server = 0;
    int n = 0;
    for (auto _ : state) {
        auto t = Clock::now();
        if (!b.bridge_call()) {
            state.SkipWithError("bridge call failed");
            return;
        }
        bridge += ms_since(t);
        double bare = bare_http_call(peer.endpoint());
        if (bare < 0) {
            state.SkipWithError("bare call failed");
            return;
        }
        server += bare;
        ++n;
    }
    report(state, bridge, server, n);
}
BENCHMARK(BM_HttpEchoEverything)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
