#pragma once
// The condition language of workflows and decisions, with Python-like value semantics: 1 == 1.0 == True,
// ordering only between two numbers or two texts, `in` over texts, lists and object member names, and
// Python truthiness. Conditions read values by dotted paths from a state.
#include "core/json.hpp"

#include <functional>
#include <optional>
#include <string_view>

namespace dz::actions {

// Where a condition or reference reads its values from.
class ValueSource {
  public:
    virtual ~ValueSource() = default;
    // The value at `path` by the path rules of `resolve_state_path`, or `fallback` when it does not resolve.
    virtual Json lookup(std::string_view path, const Json& fallback) const = 0;
};

// `resolve_state_path`: "", "$" give the whole state ("state" its "state" member when it has one);
// a leading "state." / "workflow." is dropped when the state has no such member; then each dot-separated
// part selects an object member by exact name or a list element by a non-negative decimal index.
Json resolve_state_path(const Json& state, std::string_view path, const Json& fallback = Json());

// Follows the dot-separated parts of `path` (empty parts skipped) from `root`; `fallback` when a step fails.
Json follow_path(const Json& root, std::string_view path, const Json& fallback = Json());

// A plain JSON state.
class JsonValueSource : public ValueSource {
  public:
    explicit JsonValueSource(const Json& state) : state_(state) {}
    Json lookup(std::string_view path, const Json& fallback) const override {
        return resolve_state_path(state_, path, fallback);
    }

  private:
    const Json& state_;
};

// A state fetched on first use, at most once (the agent-state snapshot is costly to build).
class LazyValueSource : public ValueSource {
  public:
    explicit LazyValueSource(std::function<Json()> fetch) : fetch_(std::move(fetch)) {}
    Json lookup(std::string_view path, const Json& fallback) const override {
        return resolve_state_path(get(), path, fallback);
    }
    const Json& get() const {
        if (!value_) value_ = fetch_ ? fetch_() : Json::object();
        return *value_;
    }

  private:
    std::function<Json()> fetch_;
    mutable std::optional<Json> value_;
};

// Python ==: numbers (and booleans) by value, texts by content, lists element-wise, objects by member set.
bool python_equal(const Json& a, const Json& b);

bool evaluate_condition(const Json& condition, const ValueSource& state);
inline bool evaluate_condition(const Json& condition, const Json& state) {
    return evaluate_condition(condition, JsonValueSource(state));
}

} // namespace dz::actions
