#pragma once
// Child processes without a shell: posix_spawn with piped streams, the child in its own process group
// (so a time-out can end everything it started), no inherited descriptors, output read with poll and
// bounded in memory. Running a shell is the caller's choice, never this layer's.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace dz::platform {

// Absolute paths of the external programs this system runs ("sh", "bash", "python3", ...). Tests and
// packagers may point a name elsewhere; an unknown name is searched on PATH.
std::string program_path(std::string_view name);
void set_program_path(const std::string& name, const std::string& path); // empty path: back to default
// First executable `name` on PATH (a name with a slash is taken as it is); empty when none.
std::string find_on_path(std::string_view name);

struct SpawnOptions {
    std::vector<std::string> argv;          // argv[0] is the program, as an absolute path
    std::filesystem::path cwd;              // empty: the caller's folder
    std::map<std::string, std::string> env; // added to (or replacing) the inherited environment
    bool inherit_env = true;                // false: the child sees `env` alone
    bool pipe_stdin = false;                // else stdin is /dev/null
    bool merge_stderr = false;              // stderr goes to the stdout pipe
};

// A started child. Owns its pipe ends; the destructor kills the group if the child still runs.
class Child {
  public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;

    // Starts the child; on failure answers false and sets `error`.
    bool spawn(const SpawnOptions& opts, std::string& error);

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; } // -1 when merged
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // Writes all bytes to stdin; false when the pipe is closed or the child is gone.
    bool write_stdin(std::string_view bytes);
    // Writes what the pipe takes now without blocking (the pipe stays non-blocking from then on); answers
    // the number of bytes written, or -1 when the pipe is closed or the child is gone.
    long write_stdin_nowait(std::string_view bytes);

    // Non-blocking check; once the child has ended, its status is kept.
    bool running();
    // Blocks until the child ends; answers the exit status (or 128+signal).
    int wait();
    std::optional<int> exit_code() const { return exit_code_; }     // when it exited normally
    std::optional<int> term_signal() const { return term_signal_; } // when a signal ended it

    // SIGTERM to the whole group, up to `grace_sec` for the child to end, then SIGKILL to the group.
    void kill_group(double grace_sec = 1.0);

  private:
    void reset() noexcept;
    void record_status(int status);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::optional<int> exit_code_;
    std::optional<int> term_signal_;
    bool reaped_ = false;
};

struct RunOptions {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;
    std::optional<std::string> stdin_text;  // none: stdin is /dev/null
    double timeout_sec = 0;                 // 0: no limit
    double kill_grace_sec = 1.0;            // SIGTERM -> SIGKILL delay on a time-out
    std::size_t max_output_bytes = 1 << 20; // kept per stream; the rest is read and dropped
    double linger_after_exit_sec = 0.2;     // how long to wait for background holders of the pipes
};

struct RunResult {
    bool started = false;
    std::string error; // why it did not start
    bool timed_out = false;
    std::optional<int> exit_code; // set when the child exited normally
    std::optional<int> term_signal;
    std::string out; // UTF-8, undecodable bytes dropped
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

// Runs a program to its end (or its time limit) and collects both streams together.
RunResult run_process(const RunOptions& opts);

} // namespace dz::platform
