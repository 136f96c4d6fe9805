/*
 * Evaluates workflow conditions against a ValueSource, and supplies the path walking and
 * Python-style equality that other workflow code reuses. evaluate_condition sorts a condition by
 * its JSON kind. A text is a path read through the source, and arrays and "all"/"any" objects fold
 * over their items. "not" negates, and any other object goes to compare, which reads a left and a
 * right value and applies one named operator. Equality and ordering of numbers both go through
 * compare_numbers, so 1, 1.0 and true agree everywhere.
 */
#include "actions/workflow/conditions.hpp"

#include "core/text.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace dz::actions {

namespace {

bool is_index(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

// Numbers in Python's sense: booleans count as 0 and 1.
bool is_pynum(const Json& v) {
    return v.is_number() || v.is_boolean();
}

// Three-way comparison of two Python numbers, exact for whole numbers of any JSON kind.
int compare_numbers(const Json& a, const Json& b) {
    // Reads booleans, unsigned and signed integers as exact 64-bit values. It returns false for
    // floats and non-numbers, and the caller then falls back to doubles.
    auto as_int = [](const Json& v, bool& is_unsigned, std::int64_t& s, std::uint64_t& u) {
        if (v.is_boolean()) {
            s = v.get<bool>() ? 1 : 0;
            is_unsigned = false;
            return true;
        }
        if (v.is_number_unsigned()) {
            u = v.get<std::uint64_t>();
            is_unsigned = true;
            return true;
        }
        if (v.is_number_integer()) {
            s = v.get<std::int64_t>();
            is_unsigned = false;
            return true;
        }
        return false;
    };
    bool ua = false, ub = false;
    std::int64_t sa = 0, sb = 0;
    std::uint64_t xa = 0, xb = 0;
    if (as_int(a, ua, sa, xa) && as_int(b, ub, sb, xb)) {
        if (!ua && !ub) return sa < sb ? -1 : sa > sb ? 1 : 0;
        if (ua && ub) return xa < xb ? -1 : xa > xb ? 1 : 0;
        // With mixed signedness, a negative signed side is always the smaller one; otherwise both
        // fit in uint64_t. Example: unsigned 18446744073709551615 against -1 gives 1, where
        // converting -1 to uint64_t would have made them equal.
        if (ua)
            return sb < 0 ? 1
                          : (xa < static_cast<std::uint64_t>(sb) ? -1 : xa > static_cast<std::uint64_t>(sb));
        return sa < 0 ? -1 : (static_cast<std::uint64_t>(sa) < xb ? -1 : static_cast<std::uint64_t>(sa) > xb);
    }
    // Any float operand makes both sides compare as doubles, so integers above 2^53 may round
    // here.
    auto to_d = [](const Json& v) { return v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>(); };
    double da = to_d(a), db = to_d(b);
    return da < db ? -1 : da > db ? 1 : 0;
}

// Python `needle in haystack`; nullopt when Python would refuse the test.
std::optional<bool> contained_in(const Json& needle, const Json& haystack) {
    // This is a substring test, so an empty needle is found in every text.
    if (haystack.is_string()) {
        if (!needle.is_string()) return std::nullopt;
        return haystack.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) !=
               std::string::npos;
    }
    if (haystack.is_array()) {
        for (const auto& item : haystack)
            if (python_equal(needle, item)) return true;
        return false;
    }
    if (haystack.is_object()) {
        // Lists and objects cannot be dict keys in Python, so the test is refused. Other non-text
        // scalars are valid keys, but JSON member names are always text, so they give false.
        if (needle.is_array() || needle.is_object()) return std::nullopt; // unhashable
        if (!needle.is_string()) return false;
        return haystack.contains(needle.get<std::string>());
    }
    return std::nullopt;
}

// An empty list holds. A single non-list condition is evaluated on its own.
bool all_hold(const Json& conditions, const ValueSource& state) {
    if (!conditions.is_array()) return evaluate_condition(conditions, state);
    for (const auto& c : conditions)
        if (!evaluate_condition(c, state)) return false;
    return true;
}

// An empty list never holds.
bool any_holds(const Json& conditions, const ValueSource& state) {
    if (!conditions.is_array()) return evaluate_condition(conditions, state);
    for (const auto& c : conditions)
        if (evaluate_condition(c, state)) return true;
    return false;
}

// A path that is not text is turned into text with text_form before the lookup.
std::string path_text(const Json& path) {
    return path.is_string() ? path.get<std::string>() : text_form(path);
}

bool compare(const Json& cond, const ValueSource& state) {
    // An unresolved "path" gives null, so "exists" is false for it and "==" compares null.
    Json left =
        cond.contains("path") ? state.lookup(path_text(cond["path"]), Json()) : cond.value("left", Json());
    Json right = cond.contains("value_path") ? state.lookup(path_text(cond["value_path"]), Json())
                                             : cond.value("value", Json());
    std::string op = "==";
    // The operator is trimmed and lowercased, so " GT " works. A missing, null or blank operator
    // means "==".
    if (auto it = cond.find("op"); it != cond.end() && !it->is_null())
        op = to_lower(trim(it->is_string() ? it->get<std::string>() : text_form(*it)));
    if (op.empty()) op = "==";

    if (op == "exists") return !left.is_null();
    if (op == "not_exists") return left.is_null();
    if (op == "truthy") return json_truthy(left);
    if (op == "falsy") return !json_truthy(left);
    if (op == "==" || op == "eq") return python_equal(left, right);
    if (op == "!=" || op == "ne") return !python_equal(left, right);

    bool ordering = op == ">" || op == "gt" || op == ">=" || op == "ge" || op == "gte" || op == "<" ||
                    op == "lt" || op == "<=" || op == "le" || op == "lte";
    // Ordering needs two numbers or two texts. Any other pair, such as "3" against 2, is false for
    // every ordering operator, since Python would refuse the comparison.
    if (ordering) {
        int c = 0;
        if (is_pynum(left) && is_pynum(right))
            c = compare_numbers(left, right);
        else if (left.is_string() && right.is_string())
            c = left.get_ref<const std::string&>().compare(
                right.get_ref<const std::string&>()); // byte order = code point order
        else
            return false;
        if (op == ">" || op == "gt") return c > 0;
        if (op == ">=" || op == "ge" || op == "gte") return c >= 0;
        if (op == "<" || op == "lt") return c < 0;
        // Only the <=, le and lte spellings reach this line.
        return c <= 0;
    }
    // When Python would refuse the test, both "in" and "not_in" give false, so not_in is not
    // simply the negation of in.
    if (op == "in") return contained_in(left, right).value_or(false);
    if (op == "not_in") {
        auto r = contained_in(left, right);
        return r.has_value() && !*r;
    }
    // "contains" swaps the sides: the left value is the haystack.
    if (op == "contains") return contained_in(right, left).value_or(false);
    // Both sides go through text_form first, so these two operators accept values of any kind.
    if (op == "starts_with") return text_form(left).starts_with(text_form(right));
    if (op == "ends_with") return text_form(left).ends_with(text_form(right));
    return false;
}

} // namespace

Json follow_path(const Json& root, std::string_view path, const Json& fallback) {
    const Json* cur = &root;
    std::size_t start = 0;
    // The loop runs once past the last dot, because start jumps to size+1 when no dot remains. An
    // empty path yields one empty part, which is skipped, so root comes back. "a..b" reads a and
    // then b.
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        std::string_view part =
            path.substr(start, dot == std::string_view::npos ? path.size() - start : dot - start);
        start = dot == std::string_view::npos ? path.size() + 1 : dot + 1;
        if (part.empty()) continue;
        if (cur->is_object()) {
            auto it = cur->find(std::string(part));
            if (it == cur->end()) return fallback;
            cur = &*it;
        } else if (cur->is_array() && is_index(part)) {
            // More than 18 digits returns the fallback before stoull runs. Any 18-digit number
            // fits in 64 bits, so the conversion cannot overflow.
            if (part.size() > 18) return fallback;
            std::size_t idx = std::stoull(std::string(part));
            if (idx >= cur->size()) return fallback;
            cur = &(*cur)[idx];
        } else {
            return fallback;
        }
    }
    return *cur;
}

Json resolve_state_path(const Json& state, std::string_view path, const Json& fallback) {
    if (path.empty() || path == "$") return state;
    bool has_state = state.is_object() && state.contains("state");
    if (path == "state") return has_state ? state["state"] : state;
    // Example: for {"time":{"is_night":true}}, which has no "state" member, "state.time.is_night"
    // becomes "time.is_night" and gives true. When a "state" member exists, the prefix is kept and
    // the path walks through that member.
    if (path.starts_with("state.") && !has_state)
        path.remove_prefix(6);
    else if (path.starts_with("workflow.") && !(state.is_object() && state.contains("workflow")))
        path.remove_prefix(9);
    return follow_path(state, path, fallback);
}

bool python_equal(const Json& a, const Json& b) {
    if (is_pynum(a) && is_pynum(b)) {
        // NaN equals nothing, itself included, as in Python.
        if (a.is_number_float() && std::isnan(a.get<double>())) return false;
        if (b.is_number_float() && std::isnan(b.get<double>())) return false;
        return compare_numbers(a, b) == 0;
    }
    // Once the number case is past, values of different JSON kinds are unequal, for example "1"
    // and 1.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!python_equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        // Equal sizes plus every member of a having an equal counterpart in b means both hold the
        // same member set.
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            auto it = b.find(k);
            if (it == b.end() || !python_equal(v, *it)) return false;
        }
        return true;
    }
    return a == b;
}

bool evaluate_condition(const Json& condition, const ValueSource& state) {
    // A null condition holds, so a step whose if/when is missing always runs its branch.
    if (condition.is_null()) return true;
    if (condition.is_boolean()) return condition.get<bool>();
    // A text condition is a path; when it does not resolve, it reads as false.
    if (condition.is_string()) return json_truthy(state.lookup(condition.get<std::string>(), Json(false)));
    if (condition.is_array()) return all_hold(condition, state);
    if (!condition.is_object()) return json_truthy(condition);
    // When several of these keys are present, "all" wins, then "any", then "not". Any other
    // members are then ignored.
    if (auto it = condition.find("all"); it != condition.end()) return all_hold(*it, state);
    if (auto it = condition.find("any"); it != condition.end()) return any_holds(*it, state);
    if (auto it = condition.find("not"); it != condition.end()) return !evaluate_condition(*it, state);
    return compare(condition, state);
}

} // namespace dz::actions
