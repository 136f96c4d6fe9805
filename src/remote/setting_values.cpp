/*
 * Reads a loose setting value as a flag. Booleans are taken as they are and numbers count when
 * nonzero. Known words are matched after trimming and lower-casing, with an empty string meaning
 * false, and anything else returns the fallback.
 */
#include "remote/setting_values.hpp"

#include "core/text.hpp"

namespace dz::remote {

bool setting_flag(const Json& v, bool fallback) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        std::string s = to_lower(trim(v.get<std::string>()));
        if (s == "true" || s == "1" || s == "yes" || s == "on") return true;
        if (s == "false" || s == "0" || s == "no" || s == "off" || s.empty()) return false;
    }
    return fallback;
}

} // namespace dz::remote
