#include "exec/analysis.hpp"

#include <mutex>

namespace dz::exec {

namespace {
std::mutex g_mu;
Analyzer g_command;
Analyzer g_python;

Verdict run(const Analyzer& slot, std::string_view text) {
    Analyzer a;
    {
        std::lock_guard lk(g_mu);
        a = slot;
    }
    return a ? a(text) : Verdict{};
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
    return run(g_command, command);
}
Verdict analyze_python(std::string_view code) {
    return run(g_python, code);
}

} // namespace dz::exec
