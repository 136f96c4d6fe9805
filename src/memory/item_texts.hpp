#pragma once
// What a long-term memory search looks in, per item: the lower-cased haystack and title, made once per item
// and kept with the store, and a filter of the byte pairs the haystack holds, so that most items a term
// cannot occur in are passed over without a search.
#include "core/json.hpp"
#include "memory/held_terms.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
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

// Which items of a list may hold a term, told without looking at the items: per bucket of byte pairs and of
// byte triples, the set of items whose haystack holds one of its members. The items a term's pairs and
// triples all point to are every item holding it and few others.
class ItemFilter {
  public:
    void push_back(const ItemText& item);
    void pop_front();
    // The positions of the items that may hold `term`, in list order.
    std::vector<std::size_t> candidates(std::string_view term) const;

  private:
    static constexpr std::size_t kBuckets = 8192;
    // The bits of 64 items in a row, a word per bucket: items come and go 64 at a time without moving the
    // bits of the others.
    using Block = std::array<std::uint64_t, kBuckets>;
    std::size_t count_ = 0;
    std::size_t off_ = 0; // the bit of the first item in the first block, below 64
    std::deque<Block> blocks_;
};

// A list's search: its items' texts and filter, and the items recent terms were found in. The terms held
// follow the list as items are added at its end and dropped from its front, so a term asked again looks at
// no item. Readers sharing a kept store may search it at once: the held terms have a lock of their own.
class ItemSearch {
  public:
    ItemSearch() = default;
    ItemSearch(const ItemSearch& other);
    ItemSearch& operator=(const ItemSearch&) = delete;

    void push_back(ItemText text);
    void pop_front();
    // score_item_text of every item, in list order.
    std::vector<int> scores(const std::vector<std::string>& terms) const;

  private:
    // Per item holding the term: its serial * 2, + 1 when in the title; ascending.
    using Hits = std::vector<std::uint64_t>;
    const Hits& hits_locked(std::string_view term) const;

    std::deque<ItemText> texts_;
    ItemFilter filter_;
    std::uint64_t first_ = 0; // the serial of texts_.front(); each item added takes the next
    mutable std::mutex mu_;
    mutable HeldTerms<Hits> held_{128};
};

} // namespace dz::memory
