// Protected system locations as texts, and the Windows rule kept as a pure function.
#include "core/paths.hpp"
#include "core/text.hpp"
#include "security/policy.hpp"
#include "security/protected_location.hpp"

#include <deque>
#include <system_error>

namespace dz::security {

namespace {

// ntpath-style normal form: drive or UNC prefix plus lower-cased components.
struct WinPath {
    // Lower-cased drive such as "c:", or "\\server\share" for a UNC path; marker and path must
    // match it exactly.
    std::string drive;
    // Components after the drive, with empty and "." pieces dropped and ".." popping one, so the
    // list never climbs above the drive root.
    std::vector<std::string> parts;
};

// A drive-relative or rootless path starts from cwd's parts (cwd itself parsed against "c:\");
// e.g. "D:x" with cwd "d:\a" gives drive "d:" and parts a, x, but with cwd "c:\a" only x.
WinPath parse_windows(std::string_view raw, std::string_view cwd) {
    std::string text = to_lower(raw);
    for (char& c : text)
        if (c == '/') c = '\\';
    auto split_parts = [](std::string_view rest, std::vector<std::string>& parts) {
        for (const auto& piece : split(rest, '\\')) {
            if (piece.empty() || piece == ".") continue;
            if (piece == "..") {
                if (!parts.empty()) parts.pop_back();
                continue;
            }
            parts.push_back(piece);
        }
    };
    WinPath out;
    std::string_view rest = text;
    if (rest.size() >= 2 && rest[1] == ':') {
        out.drive = std::string(rest.substr(0, 2));
        rest.remove_prefix(2);
        if (rest.empty() || rest.front() != '\\') { // drive-relative: against cwd when on the same drive
            WinPath base = parse_windows(cwd, "c:\\");
            if (base.drive == out.drive) out.parts = base.parts;
        }
    } else if (rest.rfind("\\\\", 0) == 0) { // UNC: \\server\share is the drive
        auto pieces = split(rest.substr(2), '\\');
        out.drive =
            "\\\\" + (pieces.size() > 0 ? pieces[0] : "") + "\\" + (pieces.size() > 1 ? pieces[1] : "");
        // Skips the two leading backslashes, the server, and the share with its separator; e.g.
        // "\\srv\share\x" gives skip 2 + 3 + 6 = 11, leaving "\x" and parts [x].
        std::size_t skip =
            2 + (pieces.size() > 0 ? pieces[0].size() : 0) + (pieces.size() > 1 ? pieces[1].size() + 1 : 0);
        rest = skip < rest.size() ? rest.substr(skip) : std::string_view();
    } else {
        // No drive: take cwd's drive, and also cwd's parts unless the text starts with a
        // backslash, which roots it on that drive.
        WinPath base = parse_windows(cwd, "c:\\");
        out.drive = base.drive;
        if (rest.empty() || rest.front() != '\\') out.parts = base.parts;
    }
    split_parts(rest, out.parts);
    return out;
}

} // namespace

// Blank or whitespace-only text is never protected; other text is judged by the fs::path overload.
bool is_protected_path(std::string_view path_text) {
    if (trim(path_text).empty()) return false;
    return is_protected_path(fs::path(std::string(path_text)));
}

bool is_protected_windows_path(std::string_view path_text, const std::vector<std::string>& markers,
                               std::string_view cwd) {
    if (trim(path_text).empty()) return false;
    WinPath path = parse_windows(path_text, cwd);
    // Protected when some marker, parsed against the same cwd, has the same drive and its parts
    // are a leading run of the path's parts; e.g. "C:\Windows" matches "c:/windows/system32/x" but
    // not "c:\windowsold", since whole components are compared.
    for (const auto& marker_text : markers) {
        if (marker_text.empty()) continue;
        WinPath marker = parse_windows(marker_text, cwd);
        // The length check keeps the index loop below within path.parts.
        if (marker.drive != path.drive || marker.parts.size() > path.parts.size()) continue;
        bool prefix = true;
        for (std::size_t i = 0; i < marker.parts.size() && prefix; ++i)
            prefix = marker.parts[i] == path.parts[i];
        if (prefix) return true;
    }
    return false;
}

} // namespace dz::security
