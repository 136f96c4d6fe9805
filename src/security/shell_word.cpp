// ShellWord and its brace expansion: the words the parser (shell_syntax.cpp) produces.
#include "security/shell_syntax.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace dz::security {

using Kind = ShellWord::Kind;

// ---- ShellWord ---------------------------------------------------------------------------------------

std::string ShellWord::text() const {
    // Joined with no separators, so quotes are already gone: the word written "'a'b" gives "ab".
    std::string out;
    for (const auto& p : parts)
        out += p.text;
    return out;
}

bool ShellWord::computed() const {
    for (const auto& p : parts)
        if (p.expanded()) return true;
    return false;
}

// The first part with text decides, so empty parts are skipped.
bool ShellWord::starts_computed() const {
    for (const auto& p : parts)
        if (!p.text.empty()) return p.expanded();
    return false;
}

// A single unquoted part is required, so "'if'" or "i\\f" (plain "i" and quoted "f") is not the
// reserved word.
bool ShellWord::literal_plain(std::string_view s) const {
    return parts.size() == 1 && parts[0].kind == Kind::plain && parts[0].text == s;
}

// Quoted text and expansions are ignored: "'*'" has no unquoted '*', while "a*" does.
bool ShellWord::has_unquoted(std::string_view chars) const {
    for (const auto& p : parts)
        if (p.kind == Kind::plain && p.text.find_first_of(chars) != std::string::npos) return true;
    return false;
}

void ShellWord::add(std::string_view text, Kind kind) {
    // Empty text is dropped, so parts built through `add` always hold text.
    if (text.empty()) return;
    // Literal text of one kind joins the part before it; every expansion stays a part of its own.
    if (!parts.empty() && parts.back().kind == kind && (kind == Kind::plain || kind == Kind::quoted))
        parts.back().text += text;
    else
        parts.push_back({std::string(text), kind});
}

ShellWord ShellWord::literal(std::string_view text, Kind kind) {
    ShellWord w;
    w.add(text, kind);
    return w;
}

bool ShellRedirect::reads_stdin() const {
    bool input = op == "<" || op == "<>" || op == "<&" || is_here_text();
    return input && (fd == -1 || fd == 0);
}

const ShellRedirect* ShellCommand::stdin_text() const {
    const ShellRedirect* found = nullptr;
    for (const auto& r : redirects)
        if (r.reads_stdin()) found = r.is_here_text() ? &r : nullptr; // the last one wins
    return found;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// ---- brace expansion ---------------------------------------------------------------------------------

// A word as characters, each with the kind of the part it came from.
struct Flat {
    // `text` and `kinds` always have the same length: one kind per character.
    std::string text;
    std::vector<Kind> kinds;
    void push(char c, Kind k) {
        text.push_back(c);
        kinds.push_back(k);
    }
    // Neighbouring characters of the same kind are regrouped into one part, expansions included.
    // So "$a" and "$b" as two parts come back as one part "$a$b".
    ShellWord word() const {
        ShellWord w;
        for (std::size_t k = 0; k < text.size(); ++k) {
            Kind kind = kinds[k];
            bool joins = !w.parts.empty() && w.parts.back().kind == kind;
            if (joins)
                w.parts.back().text.push_back(text[k]);
            else
                w.parts.push_back({std::string(1, text[k]), kind});
        }
        return w;
    }
};

Flat flatten(const ShellWord& w) {
    Flat f;
    for (const auto& p : w.parts)
        for (char c : p.text)
            f.push(c, p.kind);
    return f;
}

// Positions are indexes into a `Flat`. A closed group always has `close > open`, so `close == 0`
// means no closing brace was found.
struct BraceGroup {
    std::size_t open = 0, close = 0;
    std::vector<std::pair<std::size_t, std::size_t>> items; // [begin, end) of each alternative
    std::vector<std::string> sequence;                      // {a..b} instead of alternatives
};

// Only unquoted characters count, so "'{a,b}'" and "\{a,b}" are never expanded.
bool unquoted(const Flat& f, std::size_t k, char c) {
    return f.text[k] == c && f.kinds[k] == Kind::plain;
}

// The body is "X..Y" or "X..Y..STEP". The step's sign is ignored, 0 becomes 1, and the direction
// comes from the endpoints. "1..10..3" gives 1, 4, 7, 10; "5..1..2" gives 5, 3, 1; "a..e..2" gives
// a, c, e. A step that is not a number, or ends that are neither two numbers nor two single
// letters, gives nothing.
std::vector<std::string> brace_sequence(std::string_view body, std::size_t limit) {
    std::size_t dots = body.find("..");
    if (dots == std::string_view::npos) return {};
    std::string_view a = body.substr(0, dots), b = body.substr(dots + 2);
    long step = 1;
    if (std::size_t more = b.find(".."); more != std::string_view::npos) {
        try {
            step = std::labs(std::stol(std::string(b.substr(more + 2))));
        } catch (const std::exception&) {
            return {};
        }
        b = b.substr(0, more);
        if (step == 0) step = 1;
    }
    std::vector<std::string> out;
    auto number = [](std::string_view t, long& v) {
        if (t.empty()) return false;
        std::size_t k = (t[0] == '-' || t[0] == '+') ? 1 : 0;
        if (k == t.size()) return false;
        for (std::size_t j = k; j < t.size(); ++j)
            if (!is_digit(t[j])) return false;
        try {
            v = std::stol(std::string(t));
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    long x = 0, y = 0;
    if (number(a, x) && number(b, y)) {
        // The loop stops at `limit` values, so a range such as "1..1000000" costs at most `limit`
        // steps.
        for (long v = x; out.size() < limit; v += (x <= y ? step : -step)) {
            if ((x <= y && v > y) || (x > y && v < y)) break;
            out.push_back(std::to_string(v));
        }
    } else if (a.size() == 1 && b.size() == 1 && std::isalpha(static_cast<unsigned char>(a[0])) &&
               std::isalpha(static_cast<unsigned char>(b[0]))) {
        for (long v = a[0]; out.size() < limit; v += (a[0] <= b[0] ? step : -step)) {
            if ((a[0] <= b[0] && v > b[0]) || (a[0] > b[0] && v < b[0])) break;
            out.push_back(std::string(1, static_cast<char>(v)));
        }
    }
    return out;
}

// The first unquoted brace group that bash expands: alternatives separated by top-level commas, or a
// sequence.
std::optional<BraceGroup> first_brace_group(const Flat& f, std::size_t limit) {
    // Each unquoted '{' is tried in turn. Braces nested inside are skipped by depth, and only
    // top-level commas split alternatives. "{a}" has one item and no sequence, so it is left as
    // text and the search moves on to the next '{'.
    for (std::size_t open = 0; open < f.text.size(); ++open) {
        if (!unquoted(f, open, '{')) continue;
        // "${" belongs to a parameter expansion, which is never plain text here.
        int depth = 0;
        BraceGroup g;
        g.open = open;
        std::size_t item = open + 1;
        for (std::size_t k = open + 1; k < f.text.size(); ++k) {
            if (unquoted(f, k, '{')) {
                ++depth;
            } else if (unquoted(f, k, '}')) {
                if (depth > 0) {
                    --depth;
                    continue;
                }
                g.close = k;
                g.items.emplace_back(item, k);
                break;
            } else if (unquoted(f, k, ',') && depth == 0) {
                g.items.emplace_back(item, k);
                item = k + 1;
            }
        }
        // No matching '}' after this '{'; the next one is tried.
        if (g.close == 0) continue;
        if (g.items.size() >= 2) return g;
        g.sequence = brace_sequence(std::string_view(f.text).substr(open + 1, g.close - open - 1), limit);
        if (!g.sequence.empty()) {
            g.items.clear();
            return g;
        }
    }
    return std::nullopt;
}

// Expands the first group found, then recurses on each result, so later and nested groups expand
// in turn, left to right: "a{b,c}d{1,2}" gives abd1, abd2, acd1, acd2. Each call adds at most one
// word after checking the count, so `out` never exceeds `limit`.
void expand_flat(const Flat& f, std::size_t limit, std::vector<ShellWord>& out) {
    if (out.size() >= limit) return;
    auto g = first_brace_group(f, limit);
    if (!g) {
        out.push_back(f.word());
        return;
    }
    // Builds the text before the group, then the replacement, then the text after the group, and
    // expands that.
    auto with = [&](auto&& fill) {
        Flat next;
        for (std::size_t k = 0; k < g->open; ++k)
            next.push(f.text[k], f.kinds[k]);
        fill(next);
        for (std::size_t k = g->close + 1; k < f.text.size(); ++k)
            next.push(f.text[k], f.kinds[k]);
        expand_flat(next, limit, out);
    };
    if (!g->sequence.empty()) {
        for (const auto& v : g->sequence)
            with([&](Flat& n) {
                // Sequence values are generated text and so unquoted.
                for (char c : v)
                    n.push(c, Kind::plain);
            });
        return;
    }
    for (auto [begin, end] : g->items)
        with([&](Flat& n) {
            // Alternatives keep the kinds of their own characters, so quoted text stays quoted.
            for (std::size_t k = begin; k < end; ++k)
                n.push(f.text[k], f.kinds[k]);
        });
}

} // namespace

bool has_brace_group(const ShellWord& word) {
    // Only whether a group exists matters, so a limit of 2 keeps a sequence's values few.
    return first_brace_group(flatten(word), 2).has_value();
}

std::vector<ShellWord> expand_braces(const ShellWord& word, std::size_t limit) {
    // A word with no group comes back as a single word, its parts regrouped by `Flat::word`.
    std::vector<ShellWord> out;
    expand_flat(flatten(word), limit, out);
    return out;
}

} // namespace dz::security
