/*
 * Implements the session object. start spawns the child with piped stdin and merged stderr, then
 * starts a reader thread. That thread splits stdout into lines and places them on a byte-bounded
 * queue. A request writes through send_line, then collect_until_marker pulls lines with next_line
 * until the marker line arrives. child_mu_ guards the child handle; queue_mu_ guards the queue,
 * ended_ and stop_. The reader touches only out_fd_, so it never contends with writers for
 * child_mu_.
 */
#include "exec/session.hpp"

#include "core/text.hpp"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <random>
#include <unistd.h>

namespace dz::exec {

namespace {

// Bounds that keep a chatty child from growing this process without limit.
constexpr std::size_t kMaxLineBytes = 2 * 1024 * 1024;  // a long result line stays one line
// Once this many bytes of one request's output are kept, only the last kTailLines further lines
// survive.
constexpr std::size_t kMaxCollectedBytes = 1024 * 1024; // output kept per request (head)
constexpr std::size_t kTailLines = 32;                  // plus the last lines before the marker
// Cap on unread queued output. When it is exceeded, the oldest lines are dropped first.
constexpr std::size_t kMaxQueuedBytes = 8 * 1024 * 1024;
constexpr double kWaitStepSec = 0.25;

} // namespace

std::shared_ptr<ManagedProcessSession>
ManagedProcessSession::start(std::string kind, const platform::SpawnOptions& opts, std::string& error) {
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<ManagedProcessSession> s(new ManagedProcessSession());
    s->kind_ = std::move(kind);
    s->command_ = opts.argv;
    platform::SpawnOptions so = opts;
    so.pipe_stdin = true;
    so.merge_stderr = true;
    // On failure, spawn fills the error text and no reader thread is started.
    if (!s->child_.spawn(so, error)) return nullptr;
    s->out_fd_ = s->child_.stdout_fd();
    // The reader holds a raw pointer. This is sound only because the destructor joins the thread
    // before any member is destroyed.
    s->reader_ = std::thread([raw = s.get()] { raw->reader_loop(); });
    return s;
}

ManagedProcessSession::~ManagedProcessSession() {
    {
        std::lock_guard lk(child_mu_);
        // The process group is killed before stop_ is set, so the reader either sees end of output
        // or notices stop_ within one 200 ms poll.
        if (child_.running()) child_.kill_group(0.2);
    }
    {
        std::lock_guard lk(queue_mu_);
        stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
}

void ManagedProcessSession::push_line(std::string line) {
    // Strips the carriage return of a CRLF line ending, and each line is passed through
    // sanitize_utf8 before it is queued.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = sanitize_utf8(line);
    std::lock_guard lk(queue_mu_);
    queued_bytes_ += line.size();
    queue_.push_back(std::move(line));
    // Nobody is reading (a background job printing between requests): keep the newest output only.
    while (queued_bytes_ > kMaxQueuedBytes && queue_.size() > 1) {
        queued_bytes_ -= queue_.front().size();
        queue_.pop_front();
    }
    queue_cv_.notify_all();
}

void ManagedProcessSession::reader_loop() {
    std::string partial;
    char buf[65536];
    while (true) {
        {
            std::lock_guard lk(queue_mu_);
            if (stop_) break;
        }
        // Poll with a short period so that a closing session is never stuck behind a pipe that an
        // escaped grandchild keeps open.
        struct pollfd pfd {
            out_fd_, POLLIN, 0
        };
        int pr = ::poll(&pfd, 1, 200);
        // A poll error other than EINTR ends the reader. A timeout or EINTR just loops back to the
        // stop_ check.
        if (pr < 0 && errno != EINTR) break;
        if (pr <= 0) continue;
        ssize_t n = ::read(out_fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A read of zero bytes is end of output; it and any other read error end the loop.
        if (n <= 0) break;
        partial.append(buf, static_cast<std::size_t>(n));
        std::size_t pos = 0;
        // Every complete line in the buffer is pushed. The text after the last newline stays in
        // partial to be joined with the next read.
        while (true) {
            auto nl = partial.find('\n', pos);
            if (nl == std::string::npos) break;
            push_line(partial.substr(pos, nl - pos));
            pos = nl + 1;
        }
        partial.erase(0, pos);
        // Output with no newline is pushed once the buffer passes 2 MiB, and the text after it
        // starts a new line. This bounds memory for a child that never prints a line break.
        if (partial.size() > kMaxLineBytes) {
            push_line(std::move(partial));
            partial.clear();
        }
    }
    // Text without a final newline is still delivered when the output ends.
    if (!partial.empty()) push_line(std::move(partial));
    std::lock_guard lk(queue_mu_);
    // ended_ is set only after the last push, so a waiter that sees ended_ with an empty queue has
    // received every line.
    ended_ = true;
    queue_cv_.notify_all();
}

std::vector<std::string> ManagedProcessSession::drain() {
    std::lock_guard lk(queue_mu_);
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    queued_bytes_ = 0;
    return out;
}

std::optional<std::string> ManagedProcessSession::next_line(double wait_sec) {
    std::unique_lock lk(queue_mu_);
    // Returns as soon as a line is queued or the output has ended. It yields nullopt on timeout,
    // or at once when the output has ended and the queue is empty.
    queue_cv_.wait_for(lk, std::chrono::duration<double>(wait_sec),
                       [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return std::nullopt;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // The count is clamped so it cannot wrap below zero.
    queued_bytes_ -= std::min(queued_bytes_, line.size());
    return line;
}

bool ManagedProcessSession::output_ended() const {
    std::lock_guard lk(queue_mu_);
    return ended_;
}

bool ManagedProcessSession::send_line(const std::string& text, std::string& error) {
    std::lock_guard lk(child_mu_);
    if (!child_.running()) {
        error = kind_ + " session exited";
        return false;
    }
    if (child_.stdin_fd() < 0) {
        error = kind_ + " session stdin unavailable";
        return false;
    }
    if (!child_.write_stdin(text + "\n")) {
        // After a failed write, the child is checked again, so a child that died mid-write is
        // reported as exited.
        error = child_.running() ? kind_ + " session stdin unavailable" : kind_ + " session exited";
        return false;
    }
    return true;
}

bool ManagedProcessSession::running() {
    std::lock_guard lk(child_mu_);
    return child_.running();
}

bool ManagedProcessSession::alive() {
    return !output_ended() && running();
}

std::optional<int> ManagedProcessSession::wait_exit(double max_sec) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(max_sec);
    // Polls every 5 ms. If the child is still running at the deadline, exit_status answers
    // nullopt.
    while (running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return exit_status();
}

std::optional<int> ManagedProcessSession::exit_status() {
    std::lock_guard lk(child_mu_);
    if (child_.running()) return std::nullopt;
    if (auto c = child_.exit_code()) return c;
    // A signal death is reported in the shell's manner as 128 plus the signal, so SIGKILL (9)
    // gives 137.
    if (auto s = child_.term_signal()) return 128 + *s;
    return std::nullopt;
}

void ManagedProcessSession::close() {
    std::lock_guard lk(child_mu_);
    if (child_.running()) {
        child_.write_stdin(kind_ == "python" ? "exit()\n" : "exit\n"); // a failure here changes nothing
        child_.close_stdin();
        // A moment to leave on its own; whatever remains of its process group is killed.
        child_.kill_group(0.3);
    }
}

MarkerWait collect_until_marker(ManagedProcessSession& session, const std::string& marker,
                                double timeout_sec) {
    MarkerWait res;
    // Head and tail of a request's output: answers are shortened anyway, and the protocol lines of a
    // Python run come right before its marker.
    std::size_t kept_bytes = 0;
    bool overflow = false;
    std::deque<std::string> tail;
    auto keep = [&](std::string line) {
        // Lines go to the head until adding one would pass the byte limit. From then on overflow
        // stays set, so every later line, however small, goes to the tail, which keeps only the
        // newest 32.
        if (!overflow && kept_bytes + line.size() <= kMaxCollectedBytes) {
            kept_bytes += line.size();
            res.lines.push_back(std::move(line));
            return;
        }
        overflow = true;
        tail.push_back(std::move(line));
        if (tail.size() > kTailLines) tail.pop_front();
    };
    auto finish = [&](MarkerWait::Status st) {
        // Tail lines are appended after the head, so whatever fell between the two is dropped
        // silently.
        for (auto& l : tail)
            res.lines.push_back(std::move(l));
        res.status = st;
        return res;
    };
    // Timeouts below one second, including zero and negative values, are raised to one second.
    if (timeout_sec < 1) timeout_sec = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    int idle_after_exit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        // Each wait lasts at most 0.25 s, or whatever time is left, so the exit checks below run
        // regularly.
        auto line = session.next_line(std::min(kWaitStepSec, std::max(0.0, left)));
        if (!line) {
            // The child has ended: once its output is read out there is nothing left to wait for.
            if (session.output_ended() || (!session.running() && ++idle_after_exit >= 2))
                return finish(MarkerWait::Status::exited);
            continue;
        }
        auto pos = line->find(marker);
        if (pos != std::string::npos) {
            std::string_view rest = std::string_view(*line).substr(pos + marker.size());
            // The marker must end the line or be followed by a space or tab. Text glued directly
            // after it means it does not count, and the line is kept as ordinary output.
            if (rest.empty() || rest.front() == ' ' || rest.front() == '\t') {
                std::string before = line->substr(0, pos);
                // Text before the marker on the same line is kept unless it is blank.
                if (!trim(before).empty()) keep(before);
                // Example: the line "out __VIVI_CMD_DONE_x__ 0" keeps "out" and sets after_marker
                // to "0".
                res.after_marker = trim(rest);
                return finish(MarkerWait::Status::found);
            }
        }
        keep(std::move(*line));
    }
    // When the deadline passes, the lines gathered so far are still returned, with the status
    // timeout.
    return finish(MarkerWait::Status::timeout);
}

std::string make_marker(std::string_view prefix) {
    // A per-thread generator seeded once from std::random_device. Each of the 32 hex digits uses
    // the low four bits of one draw.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string m(prefix);
    for (int i = 0; i < 32; ++i)
        m += kHex[rng() & 0xF];
    m += "__";
    return m;
}

} // namespace dz::exec
