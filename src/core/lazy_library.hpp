#pragma once
// A shared library opened on first use and kept open for the life of the process. Libraries that only some
// runs need (libcurl, libcrypto, the program's own plugins) are not linked: linked, each would be mapped
// and started at every process start, and most command-line runs never use them.
#include <functional>
#include <mutex>
#include <string>

namespace dz {

class LazyLibrary {
  public:
    // Answers the path to open, or an empty text with `error` set when there is none.
    using Locator = std::function<std::string(std::string& error)>;

    // `path`: a file path, or a library name the dynamic loader searches for ("libcurl.so.4"). With
    // `shared_scope`, the symbols of the library and its dependencies become visible to libraries loaded
    // later.
    explicit LazyLibrary(std::string path, bool shared_scope = false);
    LazyLibrary(Locator locate, bool shared_scope);
    ~LazyLibrary() = default; // the library stays mapped: code may still run from it at exit
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Opens the library on the first call; threads calling at once wait for that one opening. True when
    // the library is open; a failure is final.
    bool load();
    // Why load() failed ("cannot load <path>: <the loader's reason>", or the locator's error); empty when
    // the library is open.
    const std::string& error();
    // The address of `name` in the library (opened first if need be); null when it is missing.
    void* symbol(const char* name);

    // Sets `fn` to the function `name`, or to null when it is missing; answers whether it was found.
    template <class Fn> bool bind(Fn*& fn, const char* name) {
        fn = reinterpret_cast<Fn*>(symbol(name));
        return fn != nullptr;
    }

  private:
    void open();

    Locator locate_;
    bool shared_scope_;
    std::once_flag once_;
    void* handle_ = nullptr;
    std::string error_;
};

} // namespace dz
