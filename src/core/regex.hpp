#pragma once
// Regular expressions on PCRE2 with UTF and UCP: patterns and subjects are UTF-8, classes like \w and
// \s and case-insensitive matching work on code points. Compiled patterns are immutable and thread-safe.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

class Regex {
  public:
    enum Flags : unsigned { none = 0, icase = 1, multiline = 2, dotall = 4, extended = 8 };

    struct Match {
        // groups[0] is the whole match; an unset group has `matched` false.
        struct Group {
            bool matched = false;
            std::size_t begin = 0, end = 0; // byte offsets in the subject
            std::string text;
        };
        std::vector<Group> groups;
        const std::string& str(std::size_t i = 0) const { return groups.at(i).text; }
        bool has(std::size_t i) const { return i < groups.size() && groups[i].matched; }
        std::size_t position() const { return groups.at(0).begin; }
        std::size_t end() const { return groups.at(0).end; }
    };

    // Throws std::invalid_argument on a bad pattern (patterns are fixed tables, so this is a bug).
    explicit Regex(std::string_view pattern, unsigned flags = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    std::optional<Match> full_match(std::string_view subject) const;
    bool matches(std::string_view subject) const { return search(subject).has_value(); }
    std::vector<Match> find_all(std::string_view subject) const;
    // Replacement text may use $1..$9 and ${name}; `global` replaces every match.
    std::string replace(std::string_view subject, std::string_view replacement, bool global = true) const;
    std::vector<std::string> split(std::string_view subject) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace dz
