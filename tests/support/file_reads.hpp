#pragma once
// What a test needs to see whether the code under test read a file or only looked at it: the bytes this
// thread has read through system calls, a wait until a file's last change is beyond the granularity of file
// time stamps (so that the file's identity alone may vouch for it), and a write over a file in place, as
// an editor or another program may do it (from this process or from another one).
#include "support/temp_runtime.hpp"

#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dz::testing {

// -1 when the kernel does not tell.
inline long long bytes_read_by_this_thread() {
    std::istringstream io(read_file("/proc/thread-self/io"));
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}

inline void let_file_times_settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

// Writes `text` from the start of the file's own inode, cutting it to that length when `truncate`.
inline bool write_in_place(const fs::path& file, const std::string& text, bool truncate) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Writes `bytes` at `offset` into the file's own inode from another process (dd, started for it), as a
// program of the user's might, without cutting the file.
inline bool write_in_place_from_another_process(const fs::path& file, std::size_t offset,
                                                const std::string& bytes) {
    const fs::path patch = file.string() + ".patch";
    write_file(patch, bytes);
    const std::string input = "if=" + patch.string(), output = "of=" + file.string(),
                      seek = "seek=" + std::to_string(offset), size = "bs=" + std::to_string(bytes.size());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("dd", "dd", input.c_str(), output.c_str(), size.c_str(), "count=1", seek.c_str(),
                 "oflag=seek_bytes", "conv=notrunc", "status=none", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    const bool ok =
        pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    fs::remove(patch);
    return ok;
}

} // namespace dz::testing
