/*
 * Runs a child program on a monitor thread and restarts it with doubling delays until stop() or a
 * give_up verdict. start() launches monitor() and blocks on cv_ until the first spawn reports
 * through first_result_. stop() sets stopping_, wakes wait_stop through cv_, and writes to the
 * eventfd so that a poll blocked on the child's output returns. Each run splits the merged stdout
 * and stderr into lines for on_line, waits for the child to end, kills its group if needed and
 * calls on_exit.
 */
#include "web/tunnel_client.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/tether.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dz::web {

namespace {

constexpr std::size_t kMaxLineBytes = 64 * 1024; // a longer run without a line break counts as a line

} // namespace

TunnelClient::TunnelClient(TunnelClientOptions opts)
    : opts_(std::move(opts)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TunnelClient::~TunnelClient() {
    stop();
    if (wake_fd_ >= 0) close(wake_fd_);
}

bool TunnelClient::start(std::string& error) {
    if (wake_fd_ < 0) {
        error = "no event descriptor for the tunnel monitor";
        return false;
    }
    thread_ = std::thread([this] { monitor(); });
    std::unique_lock lock(mu_);
    // When the first spawn failed the monitor has already returned, so the join below does not
    // block.
    cv_.wait(lock, [&] { return first_result_; });
    if (first_started_) return true;
    error = first_error_;
    lock.unlock();
    thread_.join();
    return false;
}

void TunnelClient::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (wake_fd_ >= 0) {
        std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    // A thread cannot join itself, so a stop() called on the monitor thread, for example from a
    // callback, skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

int TunnelClient::runs() const {
    std::lock_guard lock(mu_);
    return runs_;
}

bool TunnelClient::wait_stop(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return stopping_; });
}

void TunnelClient::monitor() {
    double delay = opts_.restart_delay_sec;
    for (;;) {
        platform::Child child;
        platform::SpawnOptions spawn;
        // Spawned from this thread, which lives exactly as long as the client should.
        spawn.argv = platform::tethered_argv(opts_.argv);
        spawn.env = opts_.env;
        spawn.merge_stderr = true;
        std::string error;
        bool started = child.spawn(spawn, error);
        {
            std::lock_guard lock(mu_);
            if (started) ++runs_;
            if (!first_result_) {
                first_result_ = true;
                first_started_ = started;
                first_error_ = error;
                cv_.notify_all();
                // A failed first spawn ends the monitor with no restart, and start() reports its
                // error.
                if (!started) return;
            }
        }
        if (!started)
            log_warn("[" + opts_.label + "] the client could not be started again: " + error, "web");

        const auto began = std::chrono::steady_clock::now();
        bool stop_seen = false, gave_up = false;
        auto take_line = [&](std::string_view raw) {
            std::string line = trim(sanitize_utf8(raw));
            if (line.empty()) return;
            log_info("[" + opts_.label + "] " + line, "web");
            if (opts_.on_line && opts_.on_line(line) == LineVerdict::give_up) gave_up = true;
        };
        std::string pending;
        while (started && !gave_up) {
            pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            int n = poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // A poll error other than EINTR, or a readable wake descriptor, ends this run's
            // reading as a stop.
            if (n < 0 || fds[1].revents) {
                stop_seen = true;
                break;
            }
            char buf[4096];
            ssize_t got = read(child.stdout_fd(), buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) break; // the output has ended
            pending.append(buf, static_cast<std::size_t>(got));
            std::size_t cut;
            while (!gave_up && (cut = pending.find_first_of("\r\n")) != std::string::npos) {
                take_line(std::string_view(pending).substr(0, cut));
                pending.erase(0, cut + 1);
            }
            // Example: after a read brings pending past 65536 bytes with no line break, the whole
            // buffer goes out as one line, which bounds pending.
            if (pending.size() > kMaxLineBytes) {
                take_line(pending);
                pending.clear();
            }
        }
        // A last line without a break is delivered once the output ends, but not after a stop or a
        // give_up.
        if (!gave_up && !stop_seen) take_line(pending);
        // A client that closed its output may still be running: it is the tunnel until it ends.
        while (started && !stop_seen && !gave_up && child.running())
            if (wait_stop(0.1)) stop_seen = true;
        // The child is still running here only after a stop or give_up. Its whole group is then
        // ended, with stop_grace_sec allowed before the hard kill.
        if (started && child.running()) child.kill_group(opts_.stop_grace_sec);
        int status = started ? child.wait() : -1;

        bool restarting;
        {
            std::lock_guard lock(mu_);
            // A restart follows only when neither stop() nor a give_up verdict ended this run.
            restarting = !stopping_ && !stop_seen && !gave_up;
        }
        if (opts_.on_exit) opts_.on_exit(status, restarting);
        if (!restarting) return;
        // A client that ran for a good while starts over from the shortest delay.
        double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (ran >= opts_.max_restart_delay_sec) delay = opts_.restart_delay_sec;
        if (wait_stop(delay)) return;
        // Example with 2 and 60: quickly failing runs wait 2, 4, 8, 16, 32, then 60 seconds each.
        // A run of 60 seconds or more resets the wait to 2.
        delay = std::min(delay * 2, opts_.max_restart_delay_sec);
    }
}

} // namespace dz::web
