#include "exec/analysis.hpp"

#include "python/code_reader.hpp"
#include "security/policy.hpp"

#include <mutex>

namespace dz::exec {

namespace {
std::mutex g_mu;
Analyzer g_command;
Analyzer g_python;

// A check that nobody installed is the policy's own: an unwired check never allows everything.
Verdict run(const Analyzer& slot, std::string_view text, security::Decision (*fallback)(std::string_view)) {
    Analyzer a;
    {
        std::lock_guard lk(g_mu);
        a = slot;
    }
    if (a) return a(text);
    security::Decision d = fallback(text);
    return {d.allowed, d.reason};
}
} // namespace

void set_command_analyzer(Analyzer analyzer) {
    std::lock_guard lk(g_mu);
    g_command = std::move(analyzer);
}
void set_python_analyzer(Analyzer analyzer) {
    std::lock_guard lk(g_mu);
    g_python = std::move(analyzer);
}
Verdict analyze_command(std::string_view command) {
    return run(g_command, command, &security::analyze_command);
}
Verdict analyze_python(std::string_view code) {
    return run(g_python, code, &security::analyze_python);
}

void install_python_syntax_reader() {
    security::set_python_syntax_reader(&python::read_python_syntax);
}

} // namespace dz::exec
