#pragma once
// A fake program for launch tests: a real bash script that records how it was started (working folder,
// session id, open descriptors, arguments) into a file, which the test then waits for.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace dz::testing {

struct LaunchRecord {
    std::string cwd;
    std::string session;     // session id of the started program
    std::string descriptors; // its open descriptor numbers, blank-separated
    std::vector<std::string> args;
};

class RecordingProgram {
  public:
    RecordingProgram(const std::filesystem::path& dir, const std::string& name)
        : path(dir / name), record(dir / (name + ".record")) {
        std::filesystem::create_directories(dir);
        std::ofstream out(path);
        out << "#!/bin/bash\n"
               "PATH=/usr/bin:/bin\n" // tests may have narrowed PATH to their fake programs
               "read -r -a st < /proc/$$/stat\n"
               "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
               "printf '%s\\0' \"$PWD\" \"${st[5]}\" \"$fds\" \"$@\" > '"
            << record.string() << ".tmp' && mv '" << record.string() << ".tmp' '" << record.string() << "'\n";
        out.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    // The record of the last start, once the program has written it (a detached start returns before
    // the program runs). Gives up after a generous while so a missing start fails instead of hanging.
    std::optional<LaunchRecord> wait() const {
        for (int i = 0; i < 3000; ++i) {
            if (std::filesystem::exists(record)) return parse();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    bool started() const { return std::filesystem::exists(record); }
    void reset() const { std::filesystem::remove(record); }

    std::filesystem::path path;
    std::filesystem::path record;

  private:
    std::optional<LaunchRecord> parse() const {
        std::ifstream in(record, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string data = ss.str();
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t i = 0; i < data.size(); ++i)
            if (data[i] == '\0') {
                parts.push_back(data.substr(start, i - start));
                start = i + 1;
            }
        if (parts.size() < 3) return std::nullopt;
        LaunchRecord r{parts[0], parts[1], parts[2], {parts.begin() + 3, parts.end()}};
        return r;
    }
};

// Puts a folder first on PATH for the lifetime of the object (or makes it the whole PATH).
class PathPrefix {
  public:
    explicit PathPrefix(const std::filesystem::path& dir, bool exclusive = false) {
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        std::string value = exclusive ? dir.string() : dir.string() + ":" + saved_;
        setenv("PATH", value.c_str(), 1);
    }
    ~PathPrefix() { setenv("PATH", saved_.c_str(), 1); }
    PathPrefix(const PathPrefix&) = delete;
    PathPrefix& operator=(const PathPrefix&) = delete;

  private:
    std::string saved_;
};

} // namespace dz::testing
