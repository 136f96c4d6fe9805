/*
 * Turns free-form names into folder names, module names and slugs, and checks which folder names
 * discovery may load. Folder and module names share one cleaning step that lower-cases the text
 * and collapses runs of other characters to "_". The slug instead works on code points and keeps
 * case.
 */
#include "skills/names.hpp"

#include "core/text.hpp"

#include <stdexcept>

namespace dz::skills {

namespace {

// Only lower-case letters are tested, because callers pass text that is already lowered.
bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Returns "" when every character is one to strip.
std::string strip_outer(std::string text, std::string_view chars) {
    std::size_t b = text.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    std::size_t e = text.find_last_not_of(chars);
    return text.substr(b, e - b + 1);
}

// Lower case with every run of characters other than a-z, 0-9 and "_" turned into one "_". Byte-wise is
// enough: every byte of a multi-byte character is outside a-z0-9_, so a run of them becomes one "_".
std::string collapse_runs(std::string_view name) {
    // Example: " My Skill!! " becomes "my_skill_" here, and then "my_skill" after
    // clean_identifier.
    const std::string lower = to_lower(trim(name));
    std::string out;
    bool in_run = false;
    for (char c : lower) {
        if (is_identifier_char(c)) {
            out.push_back(c);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    return out;
}

} // namespace

std::string clean_identifier(std::string_view name) {
    return strip_outer(collapse_runs(name), "_");
}

std::string normalize_lib_folder_name(std::string_view name) {
    std::string t = clean_identifier(name);
    if (t.empty()) throw std::invalid_argument("skill name required");
    // "Lib Foo" cleans to "lib_foo" and is kept as is, while "foo" becomes "lib_foo".
    return t.rfind(LIB_PREFIX, 0) == 0 ? t : std::string(LIB_PREFIX) + t;
}

std::string normalize_module_name(std::string_view name) {
    if (clean_identifier(name).empty()) throw std::invalid_argument("module name required");
    // The prefix goes before the outer "_" are stripped, so that "lib_" alone leaves nothing.
    std::string t = collapse_runs(name);
    // The earlier check guarantees a character other than "_", so start is never npos. Example:
    // "__lib_x" loses "__" and then "lib_", giving "x".
    std::size_t start = t.find_first_not_of('_');
    t.erase(0, start);
    if (t.rfind(LIB_PREFIX, 0) == 0) t.erase(0, LIB_PREFIX.size());
    t = strip_outer(t, "_");
    return t.empty() ? "skill_module" : t;
}

bool is_plain_lib_folder_name(std::string_view name) {
    // "." and ".." never begin with "lib_", so the prefix test already excludes them, and "lib_"
    // alone fails the length test.
    if (name.size() <= LIB_PREFIX.size() || name.substr(0, LIB_PREFIX.size()) != LIB_PREFIX) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return is_valid_utf8(name);
}

std::string openclaw_slug(std::string_view name) {
    std::string out;
    bool in_run = false;
    for (char32_t c : to_u32(name)) {
        bool keep = (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
                    (c >= 0x4E00 && c <= 0x9FFF) || c == U'.' || c == U'_' || c == U'-';
        if (keep) {
            out += from_u32(std::u32string(1, c));
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    // Example: "Hello World!" gives "Hello_World_" and then "Hello_World", while "..." gives
    // "skill".
    out = strip_outer(out, "._-");
    return out.empty() ? "skill" : out;
}

} // namespace dz::skills
