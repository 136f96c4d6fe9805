#pragma once
// A tunnel client program kept running on a monitor thread of its own: started from an argument vector
// (never a shell), tethered to that thread so it cannot outlive the agent, its output read line by line,
// started again after it ends on its own (with growing delays), and ended with its whole process group.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dz::web {

// What an output line means to the client's owner.
enum class LineVerdict { keep_going, give_up };

struct TunnelClientOptions {
    std::string label;             // the log tag of its lines: "ssh-tunnel", "ngrok"
    std::vector<std::string> argv; // argv[0] an absolute path
    std::map<std::string, std::string> env;
    // Called on the monitor thread with every non-blank line, trimmed. `give_up` ends the client for good.
    std::function<LineVerdict(const std::string& line)> on_line;
    // Called on the monitor thread each time the client has ended (before any restart), with its status.
    std::function<void(int status, bool restarting)> on_exit;
    double restart_delay_sec = 2.0;
    double max_restart_delay_sec = 60.0;
    double stop_grace_sec = 3.0; // SIGTERM to the group, then SIGKILL after this long
};

class TunnelClient {
  public:
    explicit TunnelClient(TunnelClientOptions opts);
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // Starts the monitor and the first client; false with `error` when the program could not be started.
    bool start(std::string& error);
    // Ends the client's process group (see stop_grace_sec) and the monitor; no restart follows.
    void stop();
    int runs() const; // how many times the program was started

  private:
    void monitor();
    bool wait_stop(double seconds); // true when stop() was called meanwhile

    TunnelClientOptions opts_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    int wake_fd_ = -1; // readable when stop() was called, for the output poll
    int runs_ = 0;
    bool first_result_ = false, first_started_ = false;
    std::string first_error_;
};

} // namespace dz::web
