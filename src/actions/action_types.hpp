#pragma once
// The action type table (canonical names and aliases), basic type detection on an action object, the
// tolerant JSON reading of model answers and the placeholder-path test, as the normaliser needs them.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::actions {

// Legacy synonym of "ui" named after the window toolkit; every rule treats it exactly like "ui".
inline constexpr std::string_view kUiCodeSynonym = "pyqt";

// `RUNTIME_ACTION_TYPES` (39 names).
const std::vector<std::string>& runtime_action_types();
bool is_runtime_action_type(std::string_view type);

// `ACTION_TYPE_ALIASES` applied to the trimmed, lower-cased type; other names come back lower-cased.
std::string canonical_action_type_basic(std::string_view type);

// `_detect_action_type`: canonical type of an action (a text is a "message"), or empty text.
std::string detect_action_type_basic(const Json& action);

// Tolerant reading of a model answer: the whole text without a code fence, else the span from the first
// "{" to the last "}", else from the first "[" to the last "]"; `fallback` when none parses.
Json parse_json_tolerant(std::string_view text, const Json& fallback = Json());

// A path text that is a sample or placeholder ("/path/to/", "<path>", "todo", ...).
bool is_placeholder_path_basic(std::string_view path);

} // namespace dz::actions
