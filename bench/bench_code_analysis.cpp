// Cost of reading commands and code for the security analysis: the shell word parser alone, the command
// analysis of an ordinary line and of a line full of wrappers and substitutions, and the Python analysis
// on the syntax tree (the embedded interpreter's ast module) against the text patterns alone.
#include "core/log.hpp"
#include "python/interpreter.hpp"
#include "security/code_analysis.hpp"
#include "security/policy.hpp"
#include "security/shell_syntax.hpp"

#include <benchmark/benchmark.h>

using dz::Json;
namespace sec = dz::security;

namespace {

const std::string kOrdinaryLine =
    "cd /work/project && make -j2 && ./run_tests --filter unit | tee log.txt; echo done";
const std::string kBusyLine =
    "sudo -u build timeout 30 nice -n 5 sh -c 'cd \"$HOME/src\" && find . -name \"*.o\" -exec ls -l {} + | "
    "xargs -n1 echo' ; for f in $(ls *.txt); do wc -l \"$f\" >> \"${OUT:-out}.log\"; done; "
    "python3 -c 'import sys; print(sys.version)' 2>&1 | tail -n 1; cat <<'EOF' > notes.md\nhello\nEOF";

// A skill of ordinary size: imports, helpers, a subprocess call and file writes.
const std::string kSkillCode = R"PY(import json, os, subprocess, sys
from pathlib import Path

OUT = Path(os.environ.get('OUT', 'outputs'))

def git_status(folder):
    done = subprocess.run(['git', 'status', '--short'], cwd=folder, capture_output=True, text=True)
    return done.stdout.splitlines()

def summarise(folder):
    rows = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            rows.append({'name': name, 'size': os.path.getsize(path)})
    return rows

def main():
    OUT.mkdir(parents=True, exist_ok=True)
    report = {'files': summarise('.'), 'git': git_status('.'), 'python': sys.version}
    (OUT / 'report.json').write_text(json.dumps(report, indent=2))
    print(subprocess.check_output('ls -l | wc -l', shell=True, text=True))
    return report

result = main()
)PY";

} // namespace

static void BM_ParseShellScript(benchmark::State& state) {
    const std::string& line = state.range(0) ? kBusyLine : kOrdinaryLine;
    for (auto _ : state)
        benchmark::DoNotOptimize(sec::parse_shell_script(line));
}
BENCHMARK(BM_ParseShellScript)->Arg(0)->Arg(1);

// The ordinary line is BM_AnalyzeCommand in bench_safety.cpp; this one holds python3 -c code, read by the
// interpreter.
static void BM_AnalyzeBusyCommandLine(benchmark::State& state) {
    dz::set_console_echo(false);
    Json policy = sec::default_security_policy();
    dz::python::ensure_interpreter();
    for (auto _ : state)
        benchmark::DoNotOptimize(sec::analyze_command(kBusyLine, policy));
}
BENCHMARK(BM_AnalyzeBusyCommandLine)->Unit(benchmark::kMicrosecond);

static void BM_AnalyzePythonTree(benchmark::State& state) {
    dz::set_console_echo(false);
    Json policy = sec::default_security_policy();
    dz::python::ensure_interpreter();
    benchmark::DoNotOptimize(sec::analyze_python(kSkillCode, policy)); // the reader is compiled once
    for (auto _ : state)
        benchmark::DoNotOptimize(sec::analyze_python(kSkillCode, policy));
}
BENCHMARK(BM_AnalyzePythonTree)->Unit(benchmark::kMicrosecond);

// The text patterns alone, as when no interpreter is available.
static void BM_AnalyzePythonText(benchmark::State& state) {
    const sec::PathMarkers markers = sec::default_path_markers();
    for (auto _ : state)
        benchmark::DoNotOptimize(sec::python_text_rules(kSkillCode, markers));
}
BENCHMARK(BM_AnalyzePythonText)->Unit(benchmark::kMicrosecond);
