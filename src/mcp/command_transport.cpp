#include "core/text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"
#include "platform/process.hpp"
#include "platform/tether.hpp"
#include "security/policy.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace dz::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// A single message line may be this long (tool answers carry images as base64).
constexpr std::size_t kMaxLineBytes = 16u << 20;
// A server may write this much in one request before it is stopped as flooding.
constexpr std::size_t kMaxOutputBytes = 64u << 20;
constexpr std::size_t kTailBytes = 64u << 10;
constexpr std::size_t kStdoutTailChars = 1600;
constexpr std::size_t kStderrTailChars = 800;

// The agent's variables a server may see; everything else (provider keys, tokens, proxy credentials) stays
// with the agent. Certificate locations are paths, not secrets, and servers reaching TLS hosts need them.
constexpr const char* kPassedVariables[] = {
    "PATH",     "HOME",   "USER",          "LOGNAME",      "LANG",
    "LANGUAGE", "LC_ALL", "LC_CTYPE",      "TZ",           "TMPDIR",
    "SHELL",    "TERM",   "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

std::mutex g_live_mutex;
std::set<pid_t> g_live_groups;

struct LiveGroup {
    pid_t pid;
    explicit LiveGroup(pid_t p) : pid(p) {
        std::lock_guard lock(g_live_mutex);
        g_live_groups.insert(pid);
    }
    ~LiveGroup() {
        std::lock_guard lock(g_live_mutex);
        g_live_groups.erase(pid);
    }
    LiveGroup(const LiveGroup&) = delete;
    LiveGroup& operator=(const LiveGroup&) = delete;
};

// The last bytes of a stream, for the error record.
struct Tail {
    std::string bytes;
    void add(std::string_view chunk) {
        bytes.append(chunk);
        if (bytes.size() > kTailBytes) bytes.erase(0, bytes.size() - kTailBytes);
    }
    std::string chars(std::size_t n) const { return cp_suffix(sanitize_utf8(bytes), n); }
};

// Splits standard output into lines, keeping at most one bounded partial line.
class LineSplitter {
  public:
    template <class OnLine> void feed(std::string_view chunk, OnLine&& on_line) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overlong_) {
                if (line_.size() + piece.size() > kMaxLineBytes) {
                    overlong_ = true;
                    line_.clear();
                } else {
                    line_.append(piece);
                }
            }
            if (nl == std::string_view::npos) return;
            if (!overlong_) on_line(line_);
            line_.clear();
            overlong_ = false;
            chunk.remove_prefix(nl + 1);
        }
    }

  private:
    std::string line_;
    bool overlong_ = false; // the current line passed the limit: skipped up to its end
};

// The session is over once the answer is in: the server is asked to end (input closed, SIGTERM to its
// group), given a short moment, then whatever is left of the group is killed. Waiting for a server to
// notice its closed input costs some servers (node-based ones) far more than the request itself.
constexpr double kEndGrace = 0.1;

void end_server(platform::Child& child, double grace_sec) {
    child.close_stdin();
    if (child.running()) ::kill(-child.pid(), SIGTERM);
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grace_sec));
    while (child.running() && Clock::now() < until)
        ::usleep(500);
    child.kill_group(0);
    child.wait();
}

std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::map<std::string, std::string> server_environment(const Json& server) {
    std::map<std::string, std::string> env;
    for (const char* name : kPassedVariables)
        if (const char* v = std::getenv(name)) env[name] = v;
    if (const Json* own = json_get(server, "env"); own && own->is_object())
        for (auto it = own->begin(); it != own->end(); ++it)
            env[it.key()] = it.value().is_string() ? it.value().get<std::string>() : text_form(it.value());
    return env;
}

Json failure_record(std::string error, const Tail& out, const Tail& err, std::optional<int> code) {
    Json r{{"error", std::move(error)},
           {"stdout", out.chars(kStdoutTailChars)},
           {"stderr", err.chars(kStderrTailChars)}};
    r["returncode"] = code ? Json(*code) : Json(nullptr);
    return r;
}

std::optional<int> return_code(platform::Child& child) {
    if (child.exit_code()) return *child.exit_code();
    if (child.term_signal()) return -*child.term_signal();
    return std::nullopt;
}

// One request's conversation with a started server. What it says goes to `outbox`, which the caller
// writes as the server's input pipe takes it (a server that does not read must not block the agent).
class Conversation {
  public:
    Conversation(std::string method, Json params) : method_(std::move(method)), params_(std::move(params)) {
        outbox = line_of(request_message(init_id_, "initialize", initialize_params()));
    }

    // Handles one line of standard output; true once the request's answer has come (or the handshake
    // failed), with `outcome_` set.
    bool on_line(std::string_view raw) {
        std::string text = trim(sanitize_utf8(raw));
        if (text.empty() || (text.front() != '{' && text.front() != '[')) return false;
        auto parsed = parse_json(text);
        if (!parsed) return false;
        if (parsed->is_array()) {
            for (const auto& m : *parsed)
                if (on_message(m)) return true;
            return false;
        }
        return on_message(*parsed);
    }

    OpResult outcome_;
    std::string outbox;

  private:
    bool on_message(const Json& m) {
        switch (message_kind(m)) {
        case MessageKind::server_request:
            outbox += line_of(reply_to_server_request(m));
            return false;
        case MessageKind::answer:
            break;
        default:
            return false; // notifications (logs, progress) and anything else are not answers
        }
        if (!initialized_ && answers(m, init_id_)) {
            OpResult handshake = judge_answer(m);
            if (!handshake.ok) {
                outcome_ = handshake;
                return true;
            }
            if (auto problem = protocol_version_problem(m)) {
                outcome_ = OpResult::failure(Json{{"error", *problem}, {"response", m}});
                return true;
            }
            initialized_ = true;
            outbox +=
                line_of(initialized_notification()) + line_of(request_message(call_id_, method_, params_));
            return false;
        }
        if (initialized_ && answers(m, call_id_)) {
            outcome_ = judge_answer(m);
            return true;
        }
        return false; // an answer to someone else: not ours
    }

    std::string method_;
    Json params_;
    std::string init_id_ = new_request_id();
    std::string call_id_ = new_request_id();
    bool initialized_ = false;
};

} // namespace

OpResult command_request(const Json& server, std::string_view method, const Json& params,
                         const RequestOptions& opts) {
    std::string command = trim(json_str(server, "command"));
    if (command.empty()) return OpResult::failure(Json{{"error", "mcp command is empty"}});

    std::vector<std::string> argv{command};
    if (const Json* args = json_get(server, "args"); args && args->is_array())
        for (const auto& a : *args)
            argv.push_back(a.is_string() ? a.get<std::string>() : text_form(a));
    // A command server is a program the agent runs: the policy judges it like any other program.
    if (auto verdict = security::analyze_argv(argv); !verdict.allowed)
        return OpResult::failure(Json{{"error", "mcp command blocked: " + verdict.reason}});
    std::string program = platform::find_on_path(command);
    if (program.empty()) return OpResult::failure(Json{{"error", "mcp command not found: " + command}});
    argv.front() = program;

    platform::SpawnOptions so;
    so.argv = platform::tethered_argv(argv);
    so.env = server_environment(server);
    so.inherit_env = false;
    so.pipe_stdin = true;
    platform::Child child;
    std::string spawn_error;
    if (!child.spawn(so, spawn_error)) return OpResult::failure(Json{{"error", spawn_error}});
    LiveGroup live(child.pid());

    Tail out_tail, err_tail;
    LineSplitter lines;
    Conversation talk(std::string(method), params);

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(0.1, opts.timeout_sec)));
    std::size_t out_total = 0;
    bool done = false, out_open = true;
    std::string error;
    char buf[65536];
    while (!done && out_open) {
        if (opts.should_stop && opts.should_stop()) {
            error = std::string(STOPPED_ERROR);
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = fmt::format("mcp request timed out after {:g} s", opts.timeout_sec);
            break;
        }
        if (!talk.outbox.empty()) {
            long sent = child.write_stdin_nowait(talk.outbox);
            if (sent < 0)
                talk.outbox.clear(); // the server closed its input: what it wrote so far still counts
            else
                talk.outbox.erase(0, static_cast<std::size_t>(sent));
        }
        pollfd fds[3] = {{child.stdout_fd(), POLLIN, 0},
                         {child.stderr_fd(), POLLIN, 0},
                         {talk.outbox.empty() ? -1 : child.stdin_fd(), POLLOUT, 0}};
        int n = ::poll(fds, 3, static_cast<int>(std::min<long long>(left, 200)));
        if (n < 0 && errno != EINTR) {
            error = std::string("poll failed: ") + std::strerror(errno);
            break;
        }
        if (n <= 0) continue;
        if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t got = ::read(child.stderr_fd(), buf, sizeof buf);
            if (got > 0)
                err_tail.add(std::string_view(buf, static_cast<std::size_t>(got)));
            else if (got == 0 || errno != EINTR)
                child.close_stderr();
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t got = ::read(child.stdout_fd(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                out_open = false;
                break;
            }
            std::string_view chunk(buf, static_cast<std::size_t>(got));
            out_tail.add(chunk);
            out_total += chunk.size();
            lines.feed(chunk, [&](std::string_view line) {
                if (!done) done = talk.on_line(line);
            });
            if (!done && out_total > kMaxOutputBytes) {
                error = fmt::format("mcp server output exceeds {} bytes", kMaxOutputBytes);
                break;
            }
        }
    }

    if (!talk.outbox.empty()) child.write_stdin_nowait(talk.outbox); // replies owed, as far as the pipe takes
    if (!done && error.empty()) {
        // Output closed without our answer: the server is ending; let it finish for its exit code.
        child.close_stdin();
        for (int i = 0; i < 200 && child.running(); ++i)
            ::usleep(500);
    }
    end_server(child, error.empty() ? kEndGrace : 0.0);
    if (done) return talk.outcome_;
    if (error.empty()) error = "no matching mcp response";
    return OpResult::failure(failure_record(std::move(error), out_tail, err_tail, return_code(child)));
}

std::size_t stop_all_command_servers() {
    std::lock_guard lock(g_live_mutex);
    for (pid_t pid : g_live_groups)
        ::kill(-pid, SIGKILL);
    return g_live_groups.size();
}

std::size_t running_command_servers() {
    std::lock_guard lock(g_live_mutex);
    return g_live_groups.size();
}

} // namespace dz::mcp
