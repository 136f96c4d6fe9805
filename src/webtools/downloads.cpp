/*
 * Downloads one or more URLs into a folder or to one named path, through a caller's WebSession or
 * a private one. build_entries turns the payload into url/referer/filename entries. download_files
 * then streams each entry into a temporary file beside its target and checks size, completeness
 * and, when asked, image type. Each file gets a name from the entry, the Content-Disposition
 * header, the URL or a numbered fallback, cleaned by safe_file_name. place_file then moves it into
 * place without clobbering an existing file. Per-entry failures are collected, and the call fails
 * only when no file was saved.
 */
#include "webtools/downloads.hpp"

#include "core/text.hpp"
#include "platform/opener.hpp"
#include "webtools/html.hpp"
#include "webtools/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

namespace dz::webtools {

namespace fs = std::filesystem;

namespace {

// Byte limit for a cleaned file name, extension included.
constexpr std::size_t kMaxNameBytes = 120;
constexpr const char* kImageAccept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

struct Entry {
    std::string url;
    std::string referer;
    std::string filename;
};

// Only the first non-empty source is used: "entries", else "urls", else "url". Entry objects
// without a url are skipped, while plain strings are accepted in both arrays.
std::vector<Entry> build_entries(const Json& payload) {
    std::vector<Entry> out;
    auto add_text = [&](const Json& v) {
        if (v.is_string() && !trim(v.get<std::string>()).empty())
            out.push_back({trim(v.get<std::string>()), "", ""});
    };
    const Json* entries = json_get(payload, "entries");
    if (entries && entries->is_array() && !entries->empty()) {
        for (const auto& e : *entries) {
            if (e.is_object()) {
                std::string url = trim(json_str(e, "url"));
                if (!url.empty())
                    out.push_back({url, trim(json_str(e, "referer")), trim(json_str(e, "filename"))});
            } else {
                add_text(e);
            }
        }
        return out;
    }
    const Json* urls = json_get(payload, "urls");
    if (urls && urls->is_array() && !urls->empty()) {
        for (const auto& u : *urls)
            add_text(u);
        return out;
    }
    if (const Json* url = json_get(payload, "url")) add_text(*url);
    return out;
}

// The URL path's last segment, percent-decoded, when it names a file (has a dot).
std::string url_file_name(const std::string& url) {
    auto scheme_end = url.find("://");
    std::string rest = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto slash = rest.find('/');
    if (slash == std::string::npos) return "";
    std::string path = rest.substr(slash);
    std::string seg = percent_decode(path.substr(path.rfind('/') + 1));
    // A decoded segment may itself carry a folder part; only its last component is a name.
    auto cut = seg.find_last_of("/\\");
    if (cut != std::string::npos) seg = seg.substr(cut + 1);
    return seg.find('.') == std::string::npos ? "" : seg;
}

// Numbers and numeric strings are accepted; an unparsable string keeps the default. For timeout
// (60, 5, 300), the value 1 gives 5, "10" gives 10 and 1000 gives 300.
double clamp_num(const Json& payload, const char* key, double def, double lo, double hi) {
    const Json* v = json_get(payload, key);
    double x = def;
    if (v && v->is_number())
        x = v->get<double>();
    else if (v && v->is_string()) {
        try {
            x = std::stod(v->get<std::string>());
        } catch (...) {
        }
    }
    return std::clamp(x, lo, hi);
}

// Moves the finished temporary file to `target` (or a free numbered name beside it) without ever
// replacing an existing file unless `overwrite`; answers the final path, empty on failure.
fs::path place_file(const fs::path& tmp, const fs::path& target, bool overwrite, std::string& error) {
    // With overwrite, rename replaces any existing target in one step.
    if (overwrite) {
        std::error_code ec;
        fs::rename(tmp, target, ec);
        if (ec) error = "cannot write " + target.string() + ": " + ec.message();
        return ec ? fs::path() : target;
    }
    fs::path candidate = target;
    // The first try is the target itself, then stem_1, stem_2 and so on; "a.jpg" taken gives
    // "a_1.jpg". On any error the temporary file stays, and the caller removes it.
    for (int n = 1; n < 10000; ++n) {
        // link() fails when the name exists, so two downloads can never claim the same name.
        if (::link(tmp.c_str(), candidate.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return candidate;
        }
        if (errno != EEXIST) {
            error = "cannot write " + target.string() + ": " + std::strerror(errno);
            return {};
        }
        candidate = target.parent_path() /
                    (target.stem().string() + "_" + std::to_string(n) + target.extension().string());
    }
    error = "no free file name for " + target.string();
    return {};
}

} // namespace

// Keeps only the last path component and drops control characters and the characters listed below.
// For example "../a:b?.txt" becomes "ab.txt", and "..hidden." becomes "hidden". A name left empty
// gives the fallback.
std::string safe_file_name(std::string_view name_in, const std::string& fallback) {
    std::string name(name_in);
    auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    std::string clean;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
            c == '|')
            continue;
        clean.push_back(static_cast<char>(c));
    }
    clean = sanitize_utf8(trim(clean));
    // Leading dots would hide the file or name a parent folder.
    while (!clean.empty() && clean[0] == '.')
        clean.erase(clean.begin());
    while (!clean.empty() && (clean.back() == '.' || clean.back() == ' '))
        clean.pop_back();
    if (clean.empty()) return fallback;
    // An extension of 16 bytes or less is kept. The stem is cut with cp_prefix, one cp_len unit at
    // a time, until it fits, so a 200-byte name ending ".jpg" keeps a stem of at most 116 bytes.
    if (clean.size() > kMaxNameBytes) {
        std::string ext = fs::path(clean).extension().string();
        if (ext.size() > 16) ext.clear();
        std::string stem = cp_prefix(clean, kMaxNameBytes - ext.size());
        while (stem.size() > kMaxNameBytes - ext.size())
            stem = cp_prefix(stem, cp_len(stem) - 1);
        clean = stem + ext;
    }
    return clean;
}

// The filename* form wins over filename, and the key is found case-insensitively. For example
// "filename*=UTF-8''na%20me.pdf" gives "na me.pdf". A quoted plain value runs to its closing
// quote, so "a;b.pdf" survives, while an unquoted one stops at ';'.
std::string content_disposition_name(std::string_view header) {
    std::string h(header);
    std::string lower = to_lower(h);
    auto star = lower.find("filename*=");
    if (star != std::string::npos) {
        std::string v = trim(h.substr(star + 10));
        v = v.substr(0, v.find(';'));
        auto quote = v.find("''");
        if (quote != std::string::npos) v = v.substr(quote + 2);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return percent_decode(v);
    }
    auto plain = lower.find("filename=");
    if (plain == std::string::npos) return "";
    std::string v = trim(h.substr(plain + 9));
    if (!v.empty() && v[0] == '"') {
        auto end = v.find('"', 1);
        return v.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    return trim(v.substr(0, v.find(';')));
}

// For example, when "r.csv" and "r_1.csv" both exist, the result is "r_2.csv".
fs::path free_path(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return path;
    for (int n = 1;; ++n) {
        fs::path c =
            path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string());
        if (!fs::exists(c, ec)) return c;
    }
}

// Compares the first bytes with the PNG, JPEG, GIF, WebP and BMP signatures. Fewer than 8 bytes
// read always counts as not an image.
bool file_is_image(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char buf[16] = {0};
    in.read(buf, sizeof buf);
    if (in.gcount() < 8) return false;
    std::string_view h(buf, static_cast<std::size_t>(in.gcount()));
    return h.substr(0, 8) == "\x89PNG\r\n\x1a\n" || h.substr(0, 3) == "\xFF\xD8\xFF" ||
           h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a" ||
           (h.substr(0, 4) == "RIFF" && h.size() >= 12 && h.substr(8, 4) == "WEBP") || h.substr(0, 2) == "BM";
}

OpResult download_files(const Json& payload, WebSession* session) {
    std::vector<Entry> entries = build_entries(payload);
    if (entries.empty()) return OpResult::failure("no url provided");
    WebSession own;
    WebSession& web = session ? *session : own;
    // The timeout is kept between 5 and 300 seconds, defaulting to 60.
    const double timeout = clamp_num(payload, "timeout", 60, 5, 300);
    const std::string default_referer = trim(json_str(payload, "referer"));
    const bool expect_image = to_lower(trim(json_str(payload, "expect"))) == "image";
    const bool overwrite = json_bool(payload, "overwrite");
    std::size_t max_files = entries.size();
    // Fractions are truncated, so 2.7 allows 2 files, and values below 1 become 1.
    if (const Json* m = json_get(payload, "max_files"); m && m->is_number())
        max_files = static_cast<std::size_t>(std::max(1.0, m->get<double>()));
    const std::string path_text = trim(json_str(payload, "path"));
    const std::string folder_text = trim(json_str(payload, "folder"));
    // One file wanted (one entry, or a search keeping its best picture): `path` names it.
    const bool single_path = !path_text.empty() && (entries.size() == 1 || max_files == 1);
    if (!single_path && folder_text.empty())
        return OpResult::failure("folder required for multiple downloads");
    const std::size_t cap = webtools_settings().max_download_bytes;

    Json files = Json::array();
    Json errors = Json::array();
    for (std::size_t i = 0; i < entries.size() && files.size() < max_files; ++i) {
        const Entry& e = entries[i];
        auto fail = [&](const std::string& text) { errors.push_back(Json{{"url", e.url}, {"error", text}}); };
        fs::path target_dir = single_path ? fs::path(path_text).parent_path() : fs::path(folder_text);
        std::error_code ec;
        fs::create_directories(target_dir, ec);
        // The temporary file sits in the target folder so the later link() or rename stays on one
        // filesystem. The 5 in mkstemps is the length of ".part", which keeps the X's before it
        // replaceable.
        std::string tmpl = (target_dir / ".dozude-download-XXXXXX.part").string();
        int fd = ::mkstemps(tmpl.data(), 5);
        if (fd < 0) {
            fail("cannot write into " + target_dir.string() + ": " + std::strerror(errno));
            continue;
        }
        const fs::path tmp = tmpl;
        std::size_t written = 0;
        bool too_large = false, write_failed = false;
        http::Headers headers = {{"Accept", kImageAccept}};
        std::string referer = e.referer.empty() ? default_referer : e.referer;
        if (!referer.empty()) headers.emplace_back("Referer", referer);
        // Payload headers are appended after Accept and Referer, not merged with them.
        headers = [&] {
            http::Headers h = headers;
            for (const auto& kv :
                 headers_from_json(json_get(payload, "headers") ? payload["headers"] : Json()))
                h.push_back(kv);
            return h;
        }();
        // The size limit is checked before each chunk is written, so the file never grows past the
        // cap. Returning false from the callback stops the transfer.
        FetchResult r = web.stream(e.url, headers, timeout, [&](std::string_view chunk) {
            if (written + chunk.size() > cap) {
                too_large = true;
                return false;
            }
            for (std::size_t off = 0; off < chunk.size();) {
                ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
                if (n <= 0) {
                    write_failed = true;
                    return false;
                }
                off += static_cast<std::size_t>(n);
            }
            written += chunk.size();
            return true;
        });
        // The result of close() counts as a write result: a failed close fails the entry.
        bool synced = ::close(fd) == 0;
        // Every rejection below removes the temporary file and records the error against the
        // entry's URL.
        auto drop = [&](const std::string& text) {
            fs::remove(tmp, ec);
            fail(text);
        };
        if (!r.ok) {
            drop(r.error);
            continue;
        }
        if (too_large) {
            drop(fmt::format("file is larger than the download limit of {} bytes", cap));
            continue;
        }
        if (write_failed || !synced) {
            drop("cannot write the downloaded file into " + target_dir.string());
            continue;
        }
        // A transfer cut short by the peer leaves fewer bytes than announced.
        std::string length = r.headers.empty() ? "" : [&] {
            for (const auto& [k, v] : r.headers)
                if (k == "content-length") return v;
            return std::string();
        }();
        std::string encoding;
        for (const auto& [k, v] : r.headers)
            if (k == "content-encoding") encoding = v;
        // The length check applies only without a content-encoding header, since with one the
        // announced length need not match the bytes written.
        if (!length.empty() && encoding.empty() && length != std::to_string(written)) {
            drop(fmt::format("incomplete download: {} of {} bytes", written, length));
            continue;
        }
        // Only a non-empty content type is checked here; the byte signature check that follows
        // applies either way.
        if (expect_image && !r.content_type.empty() && r.content_type.rfind("image/", 0) != 0) {
            drop("non-image response: " + r.content_type);
            continue;
        }
        if (expect_image && !file_is_image(tmp)) {
            drop("downloaded file is not a valid image");
            continue;
        }
        // The number is the entry's 1-based position, so the third entry falls back to
        // "download_3.bin".
        const std::string fallback = "download_" + std::to_string(i + 1) + ".bin";
        fs::path target;
        if (single_path) {
            target = fs::path(path_text);
        } else {
            std::string name = e.filename;
            // Name sources in order: the entry's filename, the Content-Disposition header, the
            // final URL, then the requested URL.
            if (name.empty()) {
                for (const auto& [k, v] : r.headers)
                    if (k == "content-disposition") name = content_disposition_name(v);
            }
            if (name.empty()) name = url_file_name(r.url.empty() ? e.url : r.url);
            if (name.empty()) name = url_file_name(e.url);
            target = target_dir / safe_file_name(name, fallback);
        }
        std::string place_error;
        fs::path final_path = place_file(tmp, target, overwrite, place_error);
        if (final_path.empty()) {
            drop(place_error);
            continue;
        }
        // Saved files are reported as absolute, normalized paths.
        files.push_back(fs::absolute(final_path).lexically_normal().string());
    }
    // Failing only when nothing was saved means a partial batch still succeeds and lists its
    // per-entry errors.
    if (files.empty()) return OpResult::failure(Json{{"files", Json::array()}, {"errors", errors}});
    if (json_bool(payload, "open_after")) platform::open_with_default(files[0].get<std::string>());
    return OpResult::success(Json{{"files", files}, {"errors", errors}});
}

} // namespace dz::webtools
