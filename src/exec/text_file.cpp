/*
 * Reads and writes user text files through POSIX descriptors and refuses anything but a regular
 * file. `read_text_file` loads every byte, drops a leading UTF-8 byte-order mark, takes the
 * line-ending style from the first break, then sanitizes UTF-8 and folds every break into LF.
 * `apply_line_ending` turns such LF text back into a chosen style before writing. Every failure is
 * a std::runtime_error carrying the system reason and the path.
 */
#include "exec/text_file.hpp"

#include "core/text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace dz::exec {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail_errno(int err, const fs::path& path) {
    throw std::runtime_error(std::string(std::strerror(err)) + ": " + path.string());
}

// Closes the descriptor on every path out.
struct Fd {
    // -1 means nothing to close; `write_file_bytes` sets it before closing by hand, so the
    // destructor never closes twice.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// fstat on the open descriptor checks the very file that was opened. Folders get EISDIR; pipes,
// devices and the like get "not a regular file".
void require_regular(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail_errno(errno, path);
    if (S_ISDIR(st.st_mode)) fail_errno(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + path.string());
}

std::string read_all(const fs::path& path) {
    // Non-blocking open: a named pipe must not stall the action worker.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) fail_errno(errno, path);
    require_regular(f.fd, path);
    std::string out;
    char buf[65536];
    for (;;) {
        // Reads until 0 bytes come back; an interrupted read is retried.
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno, path);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The first CR or LF decides: "a\r\nb\n" is crlf, "a\rb" is cr, a CR as the last byte is cr, and
// text with no break is lf.
LineEnding detect_line_ending(std::string_view raw) {
    std::size_t i = raw.find_first_of("\r\n");
    if (i == std::string_view::npos || raw[i] == '\n') return LineEnding::lf;
    return i + 1 < raw.size() && raw[i + 1] == '\n' ? LineEnding::crlf : LineEnding::cr;
}

} // namespace

// A CR LF pair consumes both characters: "a\r\nb\rc\n" gives "a\nb\nc\n".
std::string normalize_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string apply_line_ending(std::string_view lf_text, LineEnding ending) {
    if (ending == LineEnding::lf) return std::string(lf_text);
    const std::string_view br = ending == LineEnding::crlf ? "\r\n" : "\r";
    std::string out;
    // One sixteenth extra room leaves space for the added break bytes.
    out.reserve(lf_text.size() + lf_text.size() / 16);
    for (char c : lf_text) {
        if (c == '\n')
            out.append(br);
        else
            out.push_back(c);
    }
    return out;
}

TextFile read_text_file(const fs::path& path) {
    std::string raw = read_all(path);
    TextFile out;
    std::string_view view(raw);
    if (view.starts_with("\xEF\xBB\xBF")) {
        out.bom = true;
        view.remove_prefix(3);
    }
    // The style is detected on the raw bytes, before sanitizing and folding would make every break
    // LF.
    out.ending = detect_line_ending(view);
    out.text = normalize_line_endings(sanitize_utf8(view));
    return out;
}

void write_file_bytes(const fs::path& path, std::string_view bytes, bool append) {
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        // A folder that cannot be made is reported with the parent path, not the file path.
        if (ec) throw std::runtime_error(ec.message() + ": " + path.parent_path().string());
    }
    // O_TRUNC is applied only after the target is known to be a regular file.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    Fd f{::open(path.c_str(), flags, 0666)};
    if (f.fd < 0) fail_errno(errno, path);
    require_regular(f.fd, path);
    if (!append && ::ftruncate(f.fd, 0) != 0) fail_errno(errno, path);
    std::size_t done = 0;
    // Write may take fewer bytes than offered, so it loops until all are out; interrupted writes
    // retry.
    while (done < bytes.size()) {
        ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed here rather than in the destructor so a failing close is reported as an error.
    int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) fail_errno(errno, path);
}

} // namespace dz::exec
