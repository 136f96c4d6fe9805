#pragma once
// A managed session: a long-lived child (bash or the system python3) that keeps its state between
// requests. One reader thread per session turns the child's merged output into lines; requests are
// written to its stdin and delimited by marker lines.
#include "platform/process.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dz::exec {

class ManagedProcessSession {
  public:
    // Starts the child (stdin piped, stderr merged into stdout) and its reader thread.
    static std::shared_ptr<ManagedProcessSession> start(std::string kind, const platform::SpawnOptions& opts,
                                                        std::string& error);
    ~ManagedProcessSession();
    ManagedProcessSession(const ManagedProcessSession&) = delete;
    ManagedProcessSession& operator=(const ManagedProcessSession&) = delete;

    const std::string& kind() const { return kind_; } // "shell" or "python"
    const std::vector<std::string>& command() const { return command_; }
    // Held for a whole request-and-answer exchange.
    std::mutex& exchange_lock() { return exchange_mu_; }

    std::vector<std::string> drain();                      // every line queued so far
    std::optional<std::string> next_line(double wait_sec); // one line, waiting at most wait_sec
    bool output_ended() const;                             // the reader saw end of output
    // Writes the text and a line break. Fails with "{kind} session exited" / "{kind} session stdin
    // unavailable".
    bool send_line(const std::string& text, std::string& error);
    bool running();
    // Usable for requests: the child runs and its output is still open. A child that is exiting closes
    // its output a moment before it can be reaped; it is not alive any more.
    bool alive();
    std::optional<int> exit_status();             // once the child has ended
    std::optional<int> wait_exit(double max_sec); // the exit status, waiting a little for it
    // Asks the child to leave ("exit"/"exit()"), then kills its process group.
    void close();

    // The marker of a request that timed out while its command kept running (guarded by exchange_lock).
    std::string pending_marker;

  private:
    ManagedProcessSession() = default;
    void reader_loop();
    void push_line(std::string line);

    std::string kind_;
    std::vector<std::string> command_;
    std::mutex exchange_mu_;

    std::mutex child_mu_; // guards child_ (the reader only uses the stdout descriptor)
    platform::Child child_;
    int out_fd_ = -1;

    mutable std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    bool ended_ = false;
    bool stop_ = false;
    std::thread reader_;
};

// How a wait for a marker ended.
struct MarkerWait {
    enum class Status { found, timeout, exited } status = Status::timeout;
    std::vector<std::string> lines; // output lines before the marker (text before it on its line included)
    std::string after_marker;       // what followed the marker on its line, trimmed
};

// collect session until marker: waits up to `timeout_sec` (at least 1) in steps of at most 0.25 s.
// A marker is recognised anywhere in a line, so output without a final line break does not hide it.
MarkerWait collect_until_marker(ManagedProcessSession& session, const std::string& marker,
                                double timeout_sec);

// "__VIVI_CMD_DONE_" / "__VIVI_PY_DONE_" + 32 random hexadecimal digits + "__".
std::string make_marker(std::string_view prefix);

} // namespace dz::exec
