#pragma once
// Reading the loose fields of a step or payload as the models write them.
#include "core/json.hpp"

#include <initializer_list>
#include <string>

namespace dz::webtools {

// The first of `keys` whose value is a non-blank text (other values in their text form), trimmed.
std::string first_text(const Json& obj, std::initializer_list<const char*> keys);
// A number, or a text holding one; `def` otherwise.
double number_in(const Json& obj, const char* key, double def);

} // namespace dz::webtools
