/*
 * Helpers around the ordered JSON type: parsing with a depth guard, getters that fall back instead
 * of throwing, and writers of indented text. A depth check runs on the raw text before the library
 * parses it. pretty_json_at drives the library's own serializer from a starting indent, so a piece
 * written alone matches the same piece inside a whole document. pretty_json_reusing builds an
 * object's text from those pieces, and same_json_text lets callers decide when a piece of text
 * kept from earlier still fits a value.
 */
#include "core/json.hpp"

#include <algorithm>
#include <cstring>

namespace dz {

// Counts brackets outside strings only. A backslash inside a string hides the next character, so
// an escaped quote does not end the string. A closer with nothing open is ignored. Example:
// `[{"a":"]}"}]` gives 2.
std::size_t json_text_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            // Returns at the first level past the limit, so the result is then limit + 1, not the
            // true deepest level.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
    // The text is checked before parsing, so deep nesting never reaches the library parser. With
    // exceptions off, a parse error comes back as a discarded value.
    if (json_text_depth(text, max_depth) > max_depth) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::size_t json_depth(const Json& value, std::size_t limit) {
    struct Frame {
        const Json* v;
        std::size_t depth;
    };
    // Uses an explicit stack instead of recursion, so deep values cannot overflow the call stack.
    // A scalar root is never counted, giving 0; [[1]] gives 2.
    std::vector<Frame> stack{{&value, 0}};
    std::size_t deepest = 0;
    while (!stack.empty()) {
        Frame f = stack.back();
        stack.pop_back();
        if (!f.v->is_structured()) continue;
        std::size_t d = f.depth + 1;
        if (d > deepest) deepest = d;
        if (deepest > limit) return deepest;
        for (const auto& child : *f.v)
            stack.push_back({&child, d});
    }
    return deepest;
}

const Json* json_get(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return nullptr;
    return &*it;
}

bool json_text_has_replacements(std::string_view text) {
    return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

Json json_object_with_room(std::size_t members) {
    Json object = Json::object();
    // An ordered object keeps its members in a vector, and this reserves that vector's capacity.
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

Json json_first_items(const Json& list, std::size_t n) {
    if (!list.is_array()) return Json::array();
    // std::min clamps n, so an n past the size copies the whole list and 0 gives an empty list.
    return Json(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(n, list.size())));
}

Json json_last_items(const Json& list, std::size_t n) {
    if (!list.is_array()) return Json::array();
    return Json(list.end() - static_cast<std::ptrdiff_t>(std::min(n, list.size())), list.end());
}

std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
    const Json* v = json_get(obj, key);
    if (!v || !v->is_string()) return std::string(fallback);
    return v->get<std::string>();
}

bool json_truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return false;
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

bool json_bool(const Json& obj, std::string_view key, bool fallback) {
    const Json* v = json_get(obj, key);
    if (!v || !v->is_boolean()) return fallback;
    return v->get<bool>();
}

double json_num(const Json& obj, std::string_view key, double fallback) {
    const Json* v = json_get(obj, key);
    if (!v || !v->is_number()) return fallback;
    return v->get<double>();
}

std::string pretty_json(const Json& value) {
    // The third argument turns off ASCII escaping. Invalid UTF-8 is written as the replacement
    // character instead of throwing.
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string pretty_json_at(const Json& value, unsigned level) {
    // The library's own writer, started at the nesting depth, as dump() uses it for nested values.
    std::string out;
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                              Json::error_handler_t::replace);
    // Arguments: pretty output, no ASCII escaping, step 2, current indent 2 * level. For level 1,
    // lines after the first start 2 spaces further in.
    writer.dump(value, true, false, 2, 2 * level);
    return out;
}

bool same_json_text(const Json& a, const Json& b) {
    // Signed and unsigned integers have different types but the same text, so 1 and 1u still
    // match. An integer never matches a float.
    if (a.type() != b.type()) return a.is_number_integer() && b.is_number_integer() && a == b;
    switch (a.type()) {
    case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        // Members are compared by position because key order is part of the text.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_json_text(*ia, *ib)) return false;
        return true;
    }
    case Json::value_t::array: {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_json_text(a[i], b[i])) return false;
        return true;
    }
    case Json::value_t::number_float: {
        double x = a.get<double>(), y = b.get<double>();
        // Compares the bits, so 0.0 and -0.0 differ even though == calls them equal.
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
        return a == b;
    }
}

std::string pretty_json_reusing(const Json& value, MemberElementTexts& texts) {
    if (!value.is_object() || value.empty()) {
        texts.clear();
        return pretty_json(value);
    }
    // The texts of all parts first, then one buffer of the whole size: a store of half a megabyte is
    // otherwise copied again at every growth of the text.
    texts.resize(value.size());
    std::vector<std::string> keys, members; // members: the text of a member that is not a list
    keys.reserve(value.size());
    members.resize(value.size());
    // Worked estimate: 4 covers "{\n" and "\n}". 8 per key covers two spaces, ": " and ",\n". 10
    // per list covers "[\n    " and "\n  ]". 6 per element covers ",\n    ".
    std::size_t total = 4;
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        // The key is written as a JSON string so that it gets the same escaping as the library
        // gives it.
        keys.push_back(pretty_json_at(Json(it.key()), 0));
        total += keys.back().size() + 8;
        auto& elements = texts[i];
        // Non-lists and empty lists are written whole at level 1, and their element texts are left
        // empty.
        if (!it->is_array() || it->empty()) {
            elements.clear();
            members[i] = pretty_json_at(*it, 1);
            total += members[i].size();
            continue;
        }
        // If the size differs, none of the stored texts are trusted. If the size matches, only the
        // empty ones are written below.
        if (elements.size() != it->size()) elements.assign(it->size(), std::string());
        total += 10;
        for (std::size_t j = 0; j < elements.size(); ++j) {
            // Level 2 is used because the element sits inside the array, which sits inside the
            // object.
            if (elements[j].empty()) elements[j] = pretty_json_at((*it)[j], 2);
            total += elements[j].size() + 6;
        }
    }
    std::string out;
    out.reserve(total);
    out += "{\n";
    i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i) {
        if (i) out += ",\n";
        out += "  ";
        out += keys[i];
        out += ": ";
        if (!it->is_array() || it->empty()) {
            out += members[i];
            continue;
        }
        // These separators must match pretty_json's layout: elements sit four spaces in and the
        // bracket closes two spaces in.
        out += "[\n    ";
        const auto& elements = texts[i];
        for (std::size_t j = 0; j < elements.size(); ++j) {
            if (j) out += ",\n    ";
            out += elements[j];
        }
        out += "\n  ]";
    }
    out += "\n}";
    return out;
}

} // namespace dz
