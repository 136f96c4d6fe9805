#pragma once
// Reading the loosely typed fields of a memory action.
#include "core/json.hpp"
#include "core/text.hpp"

#include <initializer_list>
#include <string>

namespace dz::memory {

// The first field of `keys` holding non-blank content, as text ("" when none).
inline std::string field_text(const Json& action, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = json_get(action, k);
        if (v && !v->is_null()) {
            std::string s = v->is_string() ? v->get<std::string>() : text_form(*v);
            if (!trim(s).empty()) return s;
        }
    }
    return "";
}

// A whole number given as a number or as text; `fallback` otherwise.
inline int field_int(const Json& action, const char* key, int fallback) {
    const Json* v = json_get(action, key);
    if (v && v->is_number()) return static_cast<int>(v->get<double>());
    if (v && v->is_string()) {
        try {
            return std::stoi(v->get<std::string>());
        } catch (...) {
        }
    }
    return fallback;
}

} // namespace dz::memory
