#pragma once
// What recent search terms were found in, for at most a fixed number of terms: a term asked again is
// answered from here, and the least recently asked one makes room for a new one. The owner keeps the values
// in step with what it changes (`for_each`) and clears them when it can no longer tell. Not locked: the
// owner's lock covers it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace dz::memory {

template <class Value> class HeldTerms {
  public:
    explicit HeldTerms(std::size_t max_terms) : max_(max_terms) {}

    // The term's value, now counted as the most recently asked; null when not held.
    Value* find(const std::string& term) {
        const auto it = terms_.find(term);
        if (it == terms_.end()) return nullptr;
        it->second.used = ++tick_;
        return &it->second.value;
    }

    Value& put(const std::string& term, Value value) {
        if (terms_.size() >= max_ && !terms_.count(term)) {
            auto oldest = terms_.begin();
            for (auto it = terms_.begin(); it != terms_.end(); ++it)
                if (it->second.used < oldest->second.used) oldest = it;
            terms_.erase(oldest);
        }
        Entry& entry = terms_[term];
        entry = Entry{std::move(value), ++tick_};
        return entry.value;
    }

    // `change(term, value)` for every held term.
    template <class F> void for_each(F&& change) {
        for (auto& [term, entry] : terms_)
            change(term, entry.value);
    }

    void clear() { terms_.clear(); }

  private:
    struct Entry {
        Value value;
        std::uint64_t used = 0;
    };
    std::unordered_map<std::string, Entry> terms_;
    std::size_t max_;
    std::uint64_t tick_ = 0;
};

} // namespace dz::memory
