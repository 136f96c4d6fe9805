#pragma once
// What a test needs to see whether the code under test read a file or only looked at it: the bytes this
// thread has read through system calls, a wait until a file's last change is beyond the granularity of file
// time stamps (so that the file's identity alone may vouch for it), and a write over a file in place, as
// an editor or another program may do it.
#include "support/temp_runtime.hpp"

#include <chrono>
#include <fcntl.h>
#include <sstream>
#include <string>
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

} // namespace dz::testing
