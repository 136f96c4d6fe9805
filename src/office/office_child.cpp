#include "office/office_child.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "office/office_scripts.hpp"
#include "platform/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

namespace dz::office {
namespace {

namespace fs = std::filesystem;

ScriptAnswer failure(std::string text) {
    ScriptAnswer a;
    a.result = std::move(text);
    return a;
}

// The last non-empty line of the output that parses as a JSON object.
std::optional<Json> answer_line(const std::string& out) {
    std::size_t end = out.size();
    while (end > 0) {
        std::size_t start = out.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string_view line(out.data() + start, end - start);
        if (!trim(line).empty()) {
            auto parsed = parse_json(line);
            if (parsed && parsed->is_object()) return parsed;
        }
        if (start == 0) break;
        end = start - 1;
    }
    return std::nullopt;
}

// A folder of its own under the system's temporary folder, removed when the operation ends.
class TempFolder {
  public:
    explicit TempFolder(std::string_view prefix) {
        std::error_code ec;
        std::string pattern = (fs::temp_directory_path(ec) / fmt::format("{}XXXXXX", prefix)).string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The suite leaves two sockets in /tmp that a forced end does not remove: the pipe it accepted connections
// on, and its single-instance pipe, named after the MD5 of the profile's URL in UTF-16 (each byte in hex
// without leading zeros).
void remove_suite_sockets(const std::string& pipe, const std::string& profile_url) {
    std::u16string wide;
    for (char c : profile_url)
        wide.push_back(static_cast<unsigned char>(c)); // the URL is ASCII: mkdtemp names and a /tmp path
    std::string bytes;
    for (char16_t c : wide) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    std::string hash;
    for (unsigned char b : md5(bytes))
        hash += fmt::format("{:x}", b);
    const std::string prefix = fmt::format("/tmp/OSL_PIPE_{}_", ::getuid());
    std::error_code ec;
    fs::remove(prefix + pipe, ec);
    fs::remove(prefix + "SingleOfficeIPC_" + hash, ec);
}

} // namespace

ScriptAnswer run_office_script(std::string_view script, const Json& request, double timeout_sec) {
    const std::string python = platform::program_path("python3");
    if (python.empty() || ::access(python.c_str(), X_OK) != 0) return failure("python3 not found");
    platform::RunOptions opts;
    // -I: the machine's own modules only, no user site or PYTHON* variables that could change what runs.
    opts.argv = {python, "-I", "-c", std::string(script)};
    opts.stdin_text = request.dump(-1, ' ', false, Json::error_handler_t::replace);
    opts.timeout_sec = timeout_sec;
    opts.max_output_bytes = 4 << 20;
    platform::RunResult run = platform::run_process(opts);
    if (!run.started) return failure("cannot start python3: " + run.error);
    if (run.timed_out) return failure(fmt::format("office operation timed out after {:g} s", timeout_sec));
    auto line = answer_line(run.out);
    if (!line) {
        std::string why = trim(run.err);
        if (why.size() > 600) why = why.substr(why.size() - 600);
        return failure("office operation failed" + (why.empty() ? std::string() : ": " + why));
    }
    ScriptAnswer a;
    a.ok = json_bool(*line, "ok");
    a.result = line->value("result", Json(""));
    if (const Json* w = json_get(*line, "warnings"); w && w->is_array()) a.warnings = *w;
    a.missing = json_str(*line, "missing");
    return a;
}

std::string office_suite_program() {
    std::string path = platform::program_path("soffice");
    if (path.empty() || ::access(path.c_str(), X_OK) != 0) return {};
    return path;
}

ScriptAnswer run_suite_operation(Json request, double timeout_sec) {
    const std::string soffice = office_suite_program();
    if (soffice.empty()) return failure("office suite not found");
    TempFolder folder("dozude-office-");
    if (folder.path().empty())
        return failure(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    const std::string pipe = fmt::format("dozude_office_{}", folder.path().filename().string());
    const std::string profile_url = "file://" + (folder.path() / "profile").string();
    platform::SpawnOptions spawn;
    spawn.argv = {soffice,
                  "--headless",
                  "--invisible",
                  "--norestore",
                  "--nologo",
                  "--nodefault",
                  "--nolockcheck",
                  "-env:UserInstallation=" + profile_url,
                  "--accept=pipe,name=" + pipe + ";urp;StarOffice.ComponentContext"};
    // No lock files beside the documents: a suite ended by force would leave them behind.
    spawn.env["SAL_ENABLE_FILE_LOCKING"] = "0";
    spawn.merge_stderr = true;
    platform::Child suite;
    std::string error;
    if (!suite.spawn(spawn, error)) return failure("cannot start the office suite: " + error);
    request["pipe"] = pipe;
    request["connect_timeout"] = timeout_sec;
    request["suite_pid"] = suite.pid();
    ScriptAnswer answer = run_office_script(office_suite_script(), request, timeout_sec);
    // The driver asked the suite to end; whatever is left of it (and anything it started) goes now.
    suite.kill_group(3.0);
    remove_suite_sockets(pipe, profile_url);
    return answer;
}

} // namespace dz::office
