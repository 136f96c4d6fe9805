// Wraps a compiled PCRE2 pattern behind Regex, and the 8-bit code unit width must be defined
// before pcre2.h is included. The constructor compiles in UTF mode with Unicode properties,
// tolerates invalid UTF-8 in subjects, and throws on a bad pattern. Each call creates its own
// match data and leaves the compiled code untouched. search and full_match copy the match offsets
// into groups with text, find_all repeats search, split builds on find_all, and replace uses
// pcre2_substitute.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.hpp"

#include <pcre2.h>
#include <stdexcept>

namespace dz {

// Owns the compiled pattern, so moving a Regex moves only this pointer.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

struct MatchData {
    pcre2_match_data* md;
    // Sized from the pattern: one pair of offsets for the whole match plus one for each capture
    // group.
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};

Regex::Match to_match(std::string_view subject, pcre2_match_data* md, int rc) {
    Regex::Match m;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::size_t count = static_cast<std::size_t>(pcre2_get_ovector_count(md));
    m.groups.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Groups at or past rc, the count the match reported, and groups marked unset keep matched
        // = false and empty text; group 0 is the whole match.
        if (static_cast<int>(i) >= rc || ov[2 * i] == PCRE2_UNSET) continue;
        auto& g = m.groups[i];
        g.matched = true;
        g.begin = ov[2 * i];
        g.end = ov[2 * i + 1];
        g.text = std::string(subject.substr(g.begin, g.end - g.begin));
    }
    return m;
}

} // namespace

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & icase) opts |= PCRE2_CASELESS;
    if (flags & multiline) opts |= PCRE2_MULTILINE;
    if (flags & dotall) opts |= PCRE2_DOTALL;
    if (flags & extended) opts |= PCRE2_EXTENDED;
    int err = 0;
    PCRE2_SIZE off = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err,
                                &off, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::invalid_argument("bad pattern '" + std::string(pattern) +
                                    "': " + reinterpret_cast<char*>(buf));
    }
    // A JIT failure is not checked, since pcre2_match then runs the interpreter.
    pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
    // A start past the end gives no match, while a start equal to the size still lets an empty
    // pattern match at the end.
    if (start > subject.size()) return std::nullopt;
    MatchData md(impl_->code);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                         md.md, nullptr);
    if (rc < 0) return std::nullopt;
    return to_match(subject, md.md, rc);
}

std::optional<Regex::Match> Regex::full_match(std::string_view subject) const {
    MatchData md(impl_->code);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, md.md, nullptr);
    if (rc < 0) return std::nullopt;
    return to_match(subject, md.md, rc);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    std::size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = search(subject, pos);
        if (!m) break;
        std::size_t end = m->end();
        std::size_t begin = m->position();
        out.push_back(std::move(*m));
        // For example, an empty pattern on "aé" (three bytes) matches at 0, 1 and 3, never inside
        // é. pos may reach size + 1, which ends the loop.
        if (end == begin) {
            // Step over one whole code point after an empty match.
            pos = end + 1;
            while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80)
                ++pos;
        } else {
            pos = end;
        }
    }
    return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool global) const {
    uint32_t opts = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
    if (global) opts |= PCRE2_SUBSTITUTE_GLOBAL;
    // The first buffer holds the subject, one replacement and 64 more bytes. When that is too
    // short, OVERFLOW_LENGTH makes pcre2_substitute report the needed length, and the single retry
    // uses it. Any other error returns the subject unchanged.
    std::string out(subject.size() + replacement.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE out_len = out.size();
        int rc = pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                  0, opts, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                  replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.assign(out_len + 1, '\0');
            continue;
        }
        if (rc < 0) return std::string(subject);
        out.resize(out_len);
        return out;
    }
    return std::string(subject);
}

std::vector<std::string> Regex::split(std::string_view subject) const {
    std::vector<std::string> out;
    std::size_t last = 0;
    for (const auto& m : find_all(subject)) {
        // Empty matches do not split, and the piece after the last match is always added. So a
        // subject with no match gives one piece, and "a,,b" split on "," gives "a", "", "b".
        if (m.end() == m.position()) continue;
        out.emplace_back(subject.substr(last, m.position() - last));
        last = m.end();
    }
    out.emplace_back(subject.substr(last));
    return out;
}

} // namespace dz
