/*
 * Splits a query into lower-cased runs of term characters, keeping runs of two or more code points
 * in order, duplicates included.
 */
#include "memory/terms.hpp"

#include "core/text.hpp"

namespace dz::memory {

bool is_term_char(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-' || (c >= 0x4E00 && c <= 0x9FFF);
}

std::vector<std::string> extract_terms(std::string_view query) {
    std::u32string text = to_u32(to_lower(query));
    std::vector<std::string> terms;
    std::u32string run;
    auto flush = [&] {
        // For example, "a go-fast C" yields only "go-fast": the one-character runs "a" and "c" are
        // dropped.
        if (run.size() >= 2) terms.push_back(from_u32(run));
        run.clear();
    };
    for (char32_t c : text) {
        if (is_term_char(c))
            run.push_back(c);
        else
            flush();
    }
    flush();
    return terms;
}

} // namespace dz::memory
