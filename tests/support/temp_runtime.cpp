/*
 * Builds a fresh mkdtemp folder with base, home and work below it, points DOZUDE_HOME and HOME at
 * them and re-initialises the core there. The destructor settles the note index before deleting
 * the whole tree. write() and read() resolve relative paths against base.
 */
#include "support/temp_runtime.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "memory/note_index.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace dz::testing {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

TempRuntime::TempRuntime() {
    std::string tmpl = (fs::temp_directory_path() / "dozude-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // canonical resolves any symbolic links in the temporary directory's path, so every derived
    // path is absolute and free of links.
    root = fs::canonical(tmpl);
    base = root / "base";
    home = root / "home";
    work = root / "work";
    data = base / "assistant_data";
    fs::create_directories(base);
    fs::create_directories(home);
    fs::create_directories(work);
    // runtime_paths.json, naming work as the work root, exists before init_runtime() runs;
    // write_file creates data on the way.
    write_file(data / "runtime_paths.json", "{\"work_root\": \"" + work.string() + "\"}");
    setenv("DOZUDE_HOME", base.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    set_clock(nullptr);
    init_runtime();
    clear_web_logs();
}

TempRuntime::~TempRuntime() {
    // The notes' index worker done with the folders about to go.
    memory::settle_note_index();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
}

fs::path TempRuntime::write(const fs::path& path, const std::string& content) const {
    fs::path p = path.is_absolute() ? path : base / path;
    write_file(p, content);
    return p;
}

std::string TempRuntime::read(const fs::path& path) const {
    return read_file(path.is_absolute() ? path : base / path);
}

} // namespace dz::testing
