#include "memory/item_texts.hpp"

#include "core/text.hpp"

#include <cstring>
#include <string_view>

namespace dz::memory {

namespace {

unsigned pair_bit(unsigned char a, unsigned char b) {
    return (a * 31u + b) & 1023u;
}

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
    for (std::size_t i = 1; i < t.hay.size(); ++i) {
        unsigned bit =
            pair_bit(static_cast<unsigned char>(t.hay[i - 1]), static_cast<unsigned char>(t.hay[i]));
        t.pairs[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return t;
}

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

void JoinedItemTexts::push_back(const ItemText& item) {
    text += item.hay;
    text.push_back('\0');
    starts.push_back(text.size());
}

void JoinedItemTexts::pop_front() {
    if (starts.size() < 2) return;
    const std::size_t cut = starts[1];
    text.erase(0, cut);
    starts.erase(starts.begin());
    for (auto& s : starts)
        s -= cut;
}

std::vector<int> score_joined_texts(const JoinedItemTexts& joined, const std::vector<ItemText>& texts,
                                    const std::vector<std::string>& terms) {
    std::vector<int> scores(texts.size(), 0);
    const char* base = joined.text.data();
    const std::size_t size = joined.text.size();
    for (const auto& term : terms) {
        if (term.empty()) continue;
        std::size_t from = 0, item = 0;
        while (from < size) {
            const void* at = ::memmem(base + from, size - from, term.data(), term.size());
            if (!at) break;
            const auto pos = static_cast<std::size_t>(static_cast<const char*>(at) - base);
            while (joined.starts[item + 1] <= pos)
                ++item;
            scores[item] += 3;
            // The first occurrence in the item decides: the title opens its haystack.
            if (pos + term.size() <= joined.starts[item] + texts[item].title.size()) scores[item] += 2;
            from = joined.starts[item + 1];
        }
    }
    return scores;
}

} // namespace dz::memory
