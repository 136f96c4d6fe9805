/*
 * Builds the lower-cased search text of memory items and scores items against search terms.
 * item_text joins title, text, request and tags into one haystack and sets a 1024-bit mask of its
 * byte pairs, which score_item_text checks before searching. ItemFilter keeps one bit per item
 * under each bucket of byte pairs and triples, in blocks of 64 items, so candidates can pick out
 * likely items. ItemSearch ties texts, filter and cached hits of recent terms together by serial;
 * its push_back and pop_front must follow the owning list exactly, so that a serial minus first_
 * stays the item's list position.
 */
#include "memory/item_texts.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <map>
#include <string_view>

namespace dz::memory {

namespace {

// Example: bytes 97 and 98 give 97*31+98 = 3105, and 3105 & 1023 = 33, which is word 0, bit 33 of
// the mask.
unsigned pair_bit(unsigned char a, unsigned char b) {
    return (a * 31u + b) & 1023u;
}

// False only when one of the term's adjacent pairs is missing from the mask, so the term surely
// cannot occur; true can still be a miss. A term shorter than two bytes has no pairs and always
// passes.
bool may_contain(const ItemText& t, const std::string& term) {
    for (std::size_t i = 1; i < term.size(); ++i) {
        unsigned bit = pair_bit(static_cast<unsigned char>(term[i - 1]), static_cast<unsigned char>(term[i]));
        if (!(t.pairs[bit >> 6] & (std::uint64_t{1} << (bit & 63)))) return false;
    }
    return true;
}

std::string_view field(const Json& item, const char* key) {
    const Json* v = json_get(item, key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

} // namespace

ItemText item_text(const Json& item) {
    std::vector<std::string> tags;
    if (const Json* t = json_get(item, "tags"); t && t->is_array())
        for (const auto& v : *t)
            tags.push_back(v.is_string() ? v.get<std::string>() : text_form(v));
    ItemText t;
    t.title = to_lower(field(item, "title"));
    t.hay = t.title + "\n" + to_lower(field(item, "text")) + "\n" + to_lower(field(item, "request")) + "\n" +
            to_lower(join(tags, " "));
    // Pairs that span the newline separators are set too; they only add bits, so no term is
    // wrongly ruled out.
    for (std::size_t i = 1; i < t.hay.size(); ++i) {
        unsigned bit =
            pair_bit(static_cast<unsigned char>(t.hay[i - 1]), static_cast<unsigned char>(t.hay[i]));
        t.pairs[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return t;
}

// A term found scores 3, and 5 when it is also in the title; a term listed twice counts twice.
int score_item_text(const ItemText& t, const std::vector<std::string>& terms) {
    int score = 0;
    for (const auto& term : terms) {
        if (!may_contain(t, term) || t.hay.find(term) == std::string::npos) continue;
        score += 3;
        // The title opens the haystack: a term missing there is missing in the title too.
        if (t.title.find(term) != std::string::npos) score += 2;
    }
    return score;
}

namespace {

// The buckets of a text's byte pairs and byte triples, given one by one to `use`.
template <class F> void for_each_bucket(std::string_view text, std::size_t buckets, F&& use) {
    for (std::size_t i = 1; i < text.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i - 1]), b = static_cast<unsigned char>(text[i]);
        use((a * 0x9E3779B1u ^ b * 0x85EBCA77u) % buckets);
        if (i >= 2) {
            const auto z = static_cast<unsigned char>(text[i - 2]);
            use((z * 0xC2B2AE3Du ^ a * 0x27D4EB2Fu ^ b * 0x165667B1u ^ 0x5bd1e995u) % buckets);
        }
    }
}

} // namespace

// The slot counts from the start of the first block. Example: with off_ = 3 and count_ = 61, the
// slot is 64, one past the only block, so a new zeroed block is added.
void ItemFilter::push_back(const ItemText& item) {
    const std::size_t slot = off_ + count_;
    if (slot == blocks_.size() * 64) blocks_.emplace_back(); // zeroed
    ++count_;
    Block& block = blocks_[slot / 64];
    const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
    for_each_bucket(item.hay, kBuckets, [&](std::size_t b) { block[b] |= bit; });
}

void ItemFilter::pop_front() {
    if (count_ == 0) return;
    --count_;
    // The dropped item's bits stay below the first slot until a whole block of them is dropped at once.
    if (++off_ < 64) return;
    off_ = 0;
    blocks_.pop_front();
}

// A term shorter than two bytes gives no buckets, so every word stays all ones. The range check
// then drops the bits of dropped items and the unused tail of the last block.
std::vector<std::size_t> ItemFilter::candidates(std::string_view term) const {
    const std::size_t words = blocks_.size();
    std::vector<std::uint64_t> may(words, ~std::uint64_t{0});
    for_each_bucket(term, kBuckets, [&](std::size_t b) {
        for (std::size_t w = 0; w < words; ++w)
            may[w] &= blocks_[w][b];
    });
    std::vector<std::size_t> out;
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t m = may[w]; m; m &= m - 1) {
            // Clearing the lowest set bit each time visits the slots in ascending order, so the
            // positions come out in list order.
            const std::size_t slot = w * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
            if (slot >= off_ && slot - off_ < count_) out.push_back(slot - off_);
        }
    return out;
}

// Concurrent scores calls change the held terms under mu_, so they are copied under it.
ItemSearch::ItemSearch(const ItemSearch& other)
    : texts_(other.texts_), filter_(other.filter_), first_(other.first_), held_([&] {
          std::lock_guard lock(other.mu_);
          return other.held_;
      }()) {}

// The new serial is larger than any held hit, so appending keeps each hit list ascending. Example:
// with a title of "go" and the term "go" at position 0, 0+2 <= 2 flags a title hit.
void ItemSearch::push_back(ItemText text) {
    const std::uint64_t serial = first_ + texts_.size();
    {
        std::lock_guard lock(mu_);
        held_.for_each([&](const std::string& term, Hits& hits) {
            if (const std::size_t pos = text.hay.find(term); pos != std::string::npos)
                hits.push_back(serial * 2 + (pos + term.size() <= text.title.size() ? 1 : 0));
        });
    }
    filter_.push_back(text);
    texts_.push_back(std::move(text));
}

void ItemSearch::pop_front() {
    if (texts_.empty()) return;
    texts_.pop_front();
    filter_.pop_front();
    ++first_;
    // Held hits of the dropped item are passed over where they are read and left behind there.
}

// Hits of dropped items lie below first_*2 and are cut off here, which relies on the ascending
// order. Candidates come in list order, so a new hit list is ascending as well.
const ItemSearch::Hits& ItemSearch::hits_locked(std::string_view term) const {
    const std::string key(term);
    if (Hits* hits = held_.find(key)) {
        hits->erase(hits->begin(), std::lower_bound(hits->begin(), hits->end(), first_ * 2));
        return *hits;
    }
    Hits hits;
    for (std::size_t at : filter_.candidates(term)) {
        const std::size_t pos = texts_[at].hay.find(term);
        if (pos == std::string::npos) continue;
        // The first occurrence decides: the title opens the haystack.
        hits.push_back((first_ + at) * 2 + (pos + term.size() <= texts_[at].title.size() ? 1 : 0));
    }
    return held_.put(key, std::move(hits));
}

std::vector<int> ItemSearch::scores(const std::vector<std::string>& terms) const {
    std::vector<int> scores(texts_.size(), 0);
    // A term given twice counts twice: each distinct term is looked for once and weighed.
    std::map<std::string_view, int> weights;
    for (const auto& term : terms)
        ++weights[term];
    // The lock is held for the whole loop: the returned hits are a reference into held_, which
    // another reader could change or evict.
    std::lock_guard lock(mu_);
    for (const auto& [term, weight] : weights)
        for (std::uint64_t hit : hits_locked(term))
            scores[hit / 2 - first_] += weight * (hit % 2 ? 5 : 3);
    return scores;
}

} // namespace dz::memory
