/*
 * Implements the request-text helpers: the request string of an event, lower-cased and space-free
 * views of it, term lookups, clause counting and the path scanner. Whole-word lookups go to the
 * core text library's `contains_term`, while the local right-edge rule serves `starts_with_term`.
 * `extract_requested_paths` walks the text once, cutting maximal runs of path bytes, trimming
 * trailing punctuation, checking the extension, then optionally filtering by extension list and
 * dropping URL-like or host-like runs. `last_requested_path` keeps the final hit, and the
 * functions share no state.
 */
#include "agent/routing/request_terms.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace dz::agent {

namespace {

// ASCII only: every byte of a multi-byte UTF-8 character is 0x80 or above, so Chinese text
// touching a Latin term counts as a word boundary.
bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_letter_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The list covers the ASCII controls tab to carriage return, 0x1C–0x20 and the Unicode space
// characters, including the full-width space U+3000.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Whether the text may end a term at `end` (the byte after the term).
bool right_edge_ok(std::string_view text, std::size_t end, std::string_view term) {
    // A term ending in a non-word byte (punctuation or the last byte of a Chinese character) needs
    // no boundary. A match that reaches the end of the text needs none either.
    const auto last = static_cast<unsigned char>(term.back());
    if (!is_word_byte(last) || end >= text.size()) return true;
    const auto next = static_cast<unsigned char>(text[end]);
    // Example with "skill": in "skills", end=5 sees 's' and then the end of the text, so the match
    // holds; in "skillset", text[6]='e' is a word byte, so it fails.
    if (!is_word_byte(next)) return true;
    // A plural "s" after a final letter still ends the word.
    return is_letter_byte(last) && next == 's' &&
           (end + 1 >= text.size() || !is_word_byte(static_cast<unsigned char>(text[end + 1])));
}

// "~" belongs to a path too: "~/Desktop/a.txt" names a file in the home folder, not "/Desktop/a.txt".
bool is_path_byte(unsigned char c) {
    return is_word_byte(c) || c == '.' || c == '/' || c == '\\' || c == ':' || c == '-' || c == '~';
}

bool all_digits_and_dots(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// Endings that name a web host rather than a file when no folder part precedes them.
constexpr std::string_view HOST_SUFFIXES[] = {"com", "net", "org", "io", "tw", "edu",  "gov", "dev",
                                              "co",  "uk",  "jp",  "cn", "hk", "info", "biz", "us"};

bool looks_like_non_file(std::string_view run, std::string_view ext) {
    const std::string low = to_lower(run);
    if (low.find("://") != std::string::npos || low.starts_with("www.")) return true;
    // A version such as "3.11" is made only of digits and dots.
    if (all_digits_and_dots(run)) return true;
    const bool has_folder =
        run.find('/') != std::string_view::npos || run.find('\\') != std::string_view::npos;
    // Only a bare name such as "google.com" counts as a host; "docs/google.com" keeps its folder
    // part and stays a path.
    if (!has_folder) {
        const std::string e = to_lower(ext);
        if (std::find(std::begin(HOST_SUFFIXES), std::end(HOST_SUFFIXES), e) != std::end(HOST_SUFFIXES))
            return true;
    }
    return false;
}

} // namespace

std::string request_text_from_event(const Json& event_data) {
    if (!event_data.is_object()) return "";
    for (const char* key : {"text", "message", "prompt", "query", "task"}) {
        auto it = event_data.find(key);
        if (it == event_data.end() || !it->is_string()) continue;
        std::string value = trim(it->get<std::string>());
        if (!value.empty()) return value;
    }
    return "";
}

std::string lowered(std::string_view text) {
    return to_lower(trim(text));
}

std::string compacted(std::string_view text) {
    // The text is decoded to code points so that multi-byte spaces are removed whole rather than
    // byte by byte.
    std::u32string out;
    for (char32_t c : to_u32(lowered(text)))
        if (!is_unicode_space(c)) out.push_back(c);
    return from_u32(out);
}

std::string lowered_words(std::string_view text) {
    return lowered(request_words(text));
}

std::string compacted_words(std::string_view text) {
    return compacted(request_words(text));
}

// The `dz::` qualification selects the core text function; an unqualified call would find this
// same function and recurse.
bool contains_term(std::string_view text, std::string_view term) {
    return dz::contains_term(text, term);
}

bool contains_any(std::string_view text, TermList terms) {
    return std::any_of(terms.begin(), terms.end(),
                       [&](std::string_view t) { return contains_term(text, t); });
}

// A term listed twice is reported twice.
std::vector<std::string> matched_terms(std::string_view text, TermList terms) {
    std::vector<std::string> hits;
    for (std::string_view t : terms)
        if (contains_term(text, t)) hits.emplace_back(t);
    return hits;
}

bool starts_with_term(std::string_view text, std::string_view term) {
    // An empty term returns false before `right_edge_ok`, which reads `term.back()`.
    if (term.empty() || !text.starts_with(term)) return false;
    return right_edge_ok(text, term.size(), term);
}

std::size_t count_clause_markers(std::string_view text) {
    std::size_t n = 0;
    // Matches are counted without overlap by stepping past each marker's full byte length (three
    // bytes for the full-width marks). For example, "a，b,c" gives 2.
    for (std::string_view marker : {"，", ",", "、", ";", "；", "\n"}) {
        for (std::size_t pos = text.find(marker); pos != std::string_view::npos;
             pos = text.find(marker, pos + marker.size()))
            ++n;
    }
    return n;
}

std::vector<std::string> extract_requested_paths(std::string_view text, TermList extensions,
                                                 PathScanOptions options) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_path_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        // Any byte outside the path set, including every non-ASCII byte, ends a run:
        // "開啟report.docx檔" yields "report.docx".
        std::size_t j = i;
        while (j < text.size() && is_path_byte(static_cast<unsigned char>(text[j])))
            ++j;
        std::string_view run = text.substr(i, j - i);
        // `i` moves past the whole run before the checks, so a rejected run is never rescanned.
        i = j;
        // "see a.txt." gives "a.txt".
        while (!run.empty() && (run.back() == '.' || run.back() == ':'))
            run.remove_suffix(1);
        const std::size_t dot = run.rfind('.');
        // Runs without a dot are rejected, as are runs whose only dot is the first byte.
        if (dot == std::string_view::npos || dot == 0) continue;
        std::string_view ext = run.substr(dot + 1);
        // `rfind` takes the last dot, so in "a.b/c" the extension "b/c" fails the character check
        // below and the run is dropped.
        if (ext.size() < 2 || ext.size() > 8) continue;
        if (!std::all_of(ext.begin(), ext.end(),
                         [](char c) { return is_word_byte(static_cast<unsigned char>(c)) && c != '_'; }))
            continue;
        // An empty list accepts every extension; list entries are compared lower-cased, with a
        // leading dot removed.
        if (!extensions.empty()) {
            const std::string e = to_lower(ext);
            const bool wanted = std::any_of(extensions.begin(), extensions.end(), [&](std::string_view x) {
                if (x.starts_with('.')) x.remove_prefix(1);
                return to_lower(x) == e;
            });
            if (!wanted) continue;
        }
        if (options.files_only && looks_like_non_file(run, ext)) continue;
        out.emplace_back(run);
    }
    return out;
}

std::string last_requested_path(std::string_view text, TermList extensions) {
    auto paths = extract_requested_paths(text, extensions);
    return paths.empty() ? std::string() : paths.back();
}

} // namespace dz::agent
