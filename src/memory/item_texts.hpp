#pragma once
// What a long-term memory search looks in, per item: the lower-cased haystack and title, made once per item
// and kept with the store, and a filter of the byte pairs the haystack holds, so that most items a term
// cannot occur in are passed over without a search.
#include "core/json.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dz::memory {

struct ItemText {
    std::string hay;   // title, text, request and the tags joined by blanks, on lines of their own
    std::string title; // the start of `hay`
    std::array<std::uint64_t, 16> pairs{};
};

ItemText item_text(const Json& item);

// The score of score_memory_item.
int score_item_text(const ItemText& text, const std::vector<std::string>& terms);

// The haystacks of one list joined, each followed by a NUL byte (never part of a term): one substring search
// per term over the whole list finds every item holding it.
struct JoinedItemTexts {
    std::string text;
    std::vector<std::size_t> starts{0}; // where each item begins, and the end

    void push_back(const ItemText& item);
    void pop_front();
};

// score_item_text of every item of a list (`texts` and `joined` made of the same items), in list order.
std::vector<int> score_joined_texts(const JoinedItemTexts& joined, const std::vector<ItemText>& texts,
                                    const std::vector<std::string>& terms);

} // namespace dz::memory
