#pragma once
// Bounded descriptions of errors for the log.
#include <exception>
#include <string>
#include <string_view>

namespace dz {

// "<type name>: <message>"; "unknown exception" when even that fails.
std::string format_exception_safe(const std::exception& e);
std::string format_exception_safe(std::exception_ptr e);
// Logs "[tag] description" (description shortened to 2400) and returns the logged text.
std::string log_exception_safe(std::string_view tag, const std::exception& e,
                               std::string_view source = "backend", std::string_view level = "ERROR");

} // namespace dz
