#pragma once
// What counts as failed and what counts as done after a request ran: failure detection over result
// records, the repair skip rules, and the check that the files a request named exist.
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dz::pipeline {

// `collect_failed_execution_items`: failed records copied with ok false, plus one "execution_error"
// record for a non-blank error text.
Json collect_failed_execution_items(const Json& results, std::string_view error = "");

bool should_skip_repair_for_result(const Json& payload, const Json& results, std::string_view error);

// The paths a request names as files (URLs, host names and version numbers are not files).
std::vector<std::string> requested_file_paths(std::string_view request);

// `collect_artifact_paths`: paths found under the path keys of any nesting, first occurrence wins.
std::vector<std::string> collect_artifact_paths(const Json& value);

// `artifacts_satisfied_for_request`: {ok, requested, existing (sorted), missing (the requested files not
// found, in request order)}.
Json artifacts_satisfied_for_request(std::string_view request, const Json& value);

} // namespace dz::pipeline
