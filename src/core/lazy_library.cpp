/*
 * Opens a shared library with dlopen inside std::call_once on the first load(), error() or
 * symbol() call, taking the path from the locator. Every later call reads the handle or error text
 * that this single opening left.
 */
#include "core/lazy_library.hpp"

#include <dlfcn.h>

#include <utility>

namespace dz {

LazyLibrary::LazyLibrary(std::string path, bool shared_scope)
    : LazyLibrary([path = std::move(path)](std::string&) { return path; }, shared_scope) {}

LazyLibrary::LazyLibrary(Locator locate, bool shared_scope)
    : locate_(std::move(locate)), shared_scope_(shared_scope) {}

void LazyLibrary::open() {
    std::string error;
    const std::string path = locate_(error);
    if (path.empty()) {
        // An empty path with no locator error still sets error_, so error() explains every
        // failure.
        error_ = error.empty() ? std::string("no library to load") : error;
        return;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | (shared_scope_ ? RTLD_GLOBAL : RTLD_LOCAL));
    if (!handle_) {
        const char* why = dlerror();
        error_ = "cannot load " + path + ": " + (why ? why : "unknown error");
    }
}

bool LazyLibrary::load() {
    std::call_once(once_, [this] { open(); });
    return handle_ != nullptr;
}

const std::string& LazyLibrary::error() {
    load();
    return error_;
}

void* LazyLibrary::symbol(const char* name) {
    return load() ? dlsym(handle_, name) : nullptr;
}

} // namespace dz
