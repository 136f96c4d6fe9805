/*
 * Turns loosely typed payload values into text or numbers. first_text takes the first non-blank
 * value among several keys, and number_in reads a number or a numeric string and otherwise falls
 * back to def.
 */
#include "webtools/payload_fields.hpp"

#include "core/text.hpp"

namespace dz::webtools {

std::string first_text(const Json& obj, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = json_get(obj, k);
        if (!v || v->is_null()) continue;
        std::string t = trim(v->is_string() ? v->get<std::string>() : text_form(*v));
        if (!t.empty()) return t;
    }
    return "";
}

double number_in(const Json& obj, const char* key, double def) {
    const Json* v = json_get(obj, key);
    if (v && v->is_number()) return v->get<double>();
    if (v && v->is_string()) {
        try {
            return std::stod(v->get<std::string>());
        } catch (...) {
        }
    }
    return def;
}

} // namespace dz::webtools
