/*
 * Turns exceptions into bounded "type: message" texts for the log. The type name is demangled
 * through the C++ ABI where possible, and every step is wrapped so that formatting cannot itself
 * throw. The logging helper shortens the text before it hands it to runtime_log.
 */
#include "core/errors.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace dz {

namespace {
std::string demangled_type(const std::exception& e) {
    const char* name = typeid(e).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so std::free releases it. On failure the
    // status is nonzero and the mangled name is used instead.
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : std::string(name);
}
} // namespace

std::string format_exception_safe(const std::exception& e) {
    try {
        return demangled_type(e) + ": " + e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string format_exception_safe(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return format_exception_safe(ex);
    } catch (...) {
    }
    return "unknown exception";
}

std::string log_exception_safe(std::string_view tag, const std::exception& e, std::string_view source,
                               std::string_view level) {
    std::string desc = short_text(std::string_view(format_exception_safe(e)), 2400);
    std::string msg = "[" + std::string(tag) + "] " + desc;
    runtime_log(msg, {std::string(level), std::string(source), true});
    return msg;
}

} // namespace dz
