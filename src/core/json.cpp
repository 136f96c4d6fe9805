#include "core/json.hpp"

namespace dz {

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
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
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

std::string json_str(const Json& obj, std::string_view key, std::string_view fallback) {
    const Json* v = json_get(obj, key);
    if (!v || !v->is_string()) return std::string(fallback);
    return v->get<std::string>();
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
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

} // namespace dz
