// The programs of a command: the wrappers that run the command written after their own options (sudo,
// env, nohup, timeout, xargs, find -exec, ...) are followed to it, and the interpreters that run code given
// as text (sh -c, eval, python3 -c, here-documents, a pipe) hand that code to its own analysis.
#include "core/text.hpp"
#include "security/code_analysis.hpp"

#include <algorithm>

namespace dz::security {

namespace {

using Words = std::vector<ShellWord>;

// A program that runs the command written after its own options.
struct Wrapper {
    std::string_view name;
    std::string_view short_args; // letters of the options that take an argument
    std::string_view long_args;  // long options that take an argument (blank separated)
    int operands = 0;            // words before the command: timeout's duration, chroot's folder
    bool assignments = false;    // NAME=value words may come before the command
};

// Looked up by exact program basename through wrapper_named. after_options uses each row's option
// lists and operand count to find where the wrapped command starts. Only sudo and env accept
// NAME=value words before the command. Six rows set one operand: chrt, taskset, timeout, chroot,
// faketime and flock.
constexpr Wrapper kWrappers[] = {
    {"sudo", "ugCDhprtTUa",
     "--user --group --close-from --chdir --host --prompt --role --type --command-timeout --other-user", 0,
     true},
    {"doas", "uC", "", 0, false},
    {"env", "uC", "--unset --chdir", 0, true},
    {"command", "", "", 0, false},
    {"exec", "a", "", 0, false},
    {"builtin", "", "", 0, false},
    {"nohup", "", "", 0, false},
    {"setsid", "", "", 0, false},
    {"stdbuf", "ioe", "--input --output --error", 0, false},
    {"nice", "n", "--adjustment", 0, false},
    {"ionice", "cnpPu", "--class --classdata --pid --pgid --uid", 0, false},
    {"chrt", "TPD", "--sched-runtime --sched-period --sched-deadline", 1, false},
    {"taskset", "", "", 1, false},
    {"timeout", "ks", "--kill-after --signal", 1, false},
    {"time", "fo", "--format --output", 0, false},
    {"chroot", "", "--userspec --groups", 1, false},
    {"unbuffer", "", "", 0, false},
    {"fakeroot", "lsi", "--lib --faked", 0, false},
    {"strace", "abeEIoOpPsSuUX", "", 0, false},
    {"ltrace", "aAeEnopsSuX", "", 0, false},
    {"valgrind", "", "", 0, false},
    {"nsenter", "tSG", "--target --setuid --setgid", 0, false},
    {"unshare", "", "", 0, false},
    {"systemd-run", "pEMHu", "--property --setenv --machine --host --unit --description --slice", 0, false},
    {"catchsegv", "", "", 0, false},
    {"faketime", "f", "", 1, false},
    {"torsocks", "", "", 0, false},
    {"proxychains", "f", "", 0, false},
    {"xvfb-run", "aefnpsw", "--server-args --error-file --auth-file --server-num --xauth-protocol --wait", 0,
     false},
    {"dbus-run-session", "", "--config-file --dbus-daemon", 0, false},
    {"runuser", "ugs", "--user --group --supp-group --shell", 0, false},
    {"flock", "wE", "--timeout --conflict-exit-code", 1, false},
    {"watch", "nq", "--interval --equexit", 0, false},
};

// Matched by is_shell against the exact basename. A listed shell goes to shell_interpreter, which
// looks for -c text, a script operand or a program read from standard input.
constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh",   "ksh",  "ksh93", "mksh",
                                        "ash", "posh", "yash", "rbash", "fish", "csh",   "tcsh"};

// Interpreters of other languages: their inline-code options. Their code is judged by the pattern lists
// only; what matters here is that they read a program from a pipe when given none.
struct Interpreter {
    std::string_view name;
    std::string_view code_letters;
    std::string_view code_long;
};
// Read by other_interpreter. When a word uses one of these letters or long options, the program's
// code is on the command line, so it is not read from standard input; "tclsh", "jshell" and "irb"
// have no such option.
constexpr Interpreter kInterpreters[] = {
    {"perl", "eE", ""},
    {"ruby", "e", ""},
    {"node", "ep", "--eval --print"},
    {"nodejs", "ep", "--eval --print"},
    {"php", "rB", "--run"},
    {"lua", "e", ""},
    {"luajit", "e", ""},
    {"tclsh", "", ""},
    {"Rscript", "e", ""},
    {"jshell", "", ""},
    {"irb", "", ""},
};

// Compares whole items between single spaces, so listed("--user --group", "--group") is true but
// "--gro" is false. An empty list never matches.
bool listed(std::string_view blank_separated, std::string_view item) {
    for (std::size_t at = 0; at < blank_separated.size();) {
        std::size_t end = blank_separated.find(' ', at);
        if (end == std::string_view::npos) end = blank_separated.size();
        if (blank_separated.substr(at, end - at) == item) return true;
        at = end + 1;
    }
    return false;
}

// The row of a table with this name.
template <class Row, std::size_t N> const Row* row_named(const Row (&table)[N], std::string_view name) {
    for (const auto& row : table)
        if (row.name == name) return &row;
    return nullptr;
}

const Wrapper* wrapper_named(std::string_view name) {
    return row_named(kWrappers, name);
}

bool is_shell(std::string_view name) {
    return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// python, python3, python3.11, pypy3 ...
bool is_python(std::string_view name) {
    // Strips a stem and an optional "-dbg" suffix, then allows only digits and dots. "python3.11"
    // leaves "3.11" (true), "python" leaves "" (true), "pythonista" leaves "ista" (false). A name
    // starting with "python" is decided without trying "pypy".
    for (std::string_view stem : {"python", "pypy"}) {
        if (!name.starts_with(stem)) continue;
        std::string_view rest = name.substr(stem.size());
        if (rest.ends_with("-dbg")) rest.remove_suffix(4);
        return rest.find_first_not_of("0123456789.") == std::string_view::npos;
    }
    return false;
}

const Interpreter* interpreter_named(std::string_view name) {
    return row_named(kInterpreters, name);
}

// Spellings of a script path that make the interpreter read its program from its own standard
// input.
bool is_stdin_path(std::string_view path) {
    return path == "-" || path == "/dev/stdin" || path == "/dev/fd/0" || path == "/proc/self/fd/0";
}

// Skips a wrapper's options (and their arguments), its assignments and its operands; answers the index of
// the command it runs.
std::size_t after_options(const Words& w, std::size_t at, const Wrapper& wr) {
    // Scanning stops at a computed word because its text cannot be trusted as an option. Example:
    // "sudo -u root rm" with at=1: 'u' is an argument letter and ends "-u", so i jumps to 3, "rm"
    // stops the loop, and 3 is returned. "-uroot" has the argument attached, so no extra word is
    // skipped.
    std::size_t i = at;
    while (i < w.size()) {
        if (w[i].computed()) break;
        std::string t = w[i].text();
        if (t == "--") {
            ++i;
            break;
        }
        if (t.size() > 1 && t[0] == '-') {
            if (t.starts_with("--")) {
                bool takes = t.find('=') == std::string::npos && listed(wr.long_args, t);
                i += takes ? 2 : 1;
                continue;
            }
            ++i;
            for (std::size_t k = 1; k < t.size(); ++k) {
                if (wr.short_args.find(t[k]) == std::string_view::npos) continue;
                if (k + 1 == t.size()) ++i; // the argument is the next word
                break;
            }
            continue;
        }
        if (wr.assignments && plain_assignment(w[i])) {
            ++i;
            continue;
        }
        break;
    }
    // For "timeout -s KILL 5 rm" the loop stops at "5" (index 3), and the one operand moves the
    // result to 4. min keeps the index within the words when operands are missing.
    return std::min(w.size(), i + static_cast<std::size_t>(wr.operands));
}

// The text given to a "-c" style option anywhere among w[at...]: "-c TEXT", "-xc TEXT", "-cTEXT",
// "--command TEXT", "--command=TEXT". `arg_letters`: the other options that take an argument.
std::optional<ShellWord> command_option(const Words& w, std::size_t at, std::string_view arg_letters) {
    // Non-option words are passed over rather than ending the search, so a later -c is still
    // found. Example: "-xc TEXT" reaches 'c' at the end of the word and answers the next word. A
    // letter from arg_letters ends the word and, when it is last, also skips its argument word.
    for (std::size_t i = at; i < w.size(); ++i) {
        std::string t = w[i].text();
        if (t == "--") break;
        if (t.starts_with("--command")) {
            // "--command=" is 10 characters, so the text starts at index 10; "--command" alone (9
            // characters) takes the next word, and longer spellings without '=' are ignored.
            if (t.size() > 10 && t[9] == '=') return ShellWord::literal(t.substr(10));
            if (t.size() == 9 && i + 1 < w.size()) return w[i + 1];
            continue;
        }
        if (t.size() < 2 || t[0] != '-' || t[1] == '-') continue;
        for (std::size_t k = 1; k < t.size(); ++k) {
            if (t[k] == 'c') {
                if (k + 1 < t.size())
                    return w[i].computed() ? computed_word(t) : ShellWord::literal(t.substr(k + 1));
                if (i + 1 < w.size()) return w[i + 1];
                return std::nullopt;
            }
            if (arg_letters.find(t[k]) != std::string_view::npos) {
                if (k + 1 == t.size()) ++i;
                break;
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Each pass of the loop either decides or moves `at` past one wrapper to the program it runs. The
// 64-hop cap bounds chains such as "sudo env nice sudo …", while code handed to another analysis
// raises `depth` instead.
Decision CodeAnalysis::program(Words w, Input in, int depth) {
    if (depth > kMaxCodeNesting) return refuse(kTooDeep);
    std::size_t at = 0;
    for (int hops = 0; hops < 64; ++hops) {
        // Nothing left after the wrappers (a wrapper with no command) is allowed.
        if (at >= w.size()) return {};
        if (program_computed(w[at])) return refuse(kComputedProgram);
        const std::string name = basename_of(w[at].text());

        // Only option words before the command are examined. Example: `env -S "rm -rf x" y` parses
        // "rm -rf x", appends "y", and analyses "rm -rf x y". Only the first command of the split
        // text is kept.
        if (name == "env") {
            // env -S "TEXT" splits TEXT into words of its own.
            const Wrapper& wr = *wrapper_named("env");
            std::size_t cmd = after_options(w, at + 1, wr);
            for (std::size_t k = at + 1; k < cmd; ++k) {
                std::string t = w[k].text();
                std::optional<ShellWord> split;
                const bool separate = t == "-S" || t == "--split-string";
                if (separate) {
                    if (k + 1 < w.size()) split = w[k + 1];
                } else if (t.starts_with("-S") || t.starts_with("--split-string=")) {
                    split = ShellWord::literal(t.substr(t.starts_with("-S") ? 2 : 15));
                    if (w[k].computed()) split = computed_word(t);
                } else {
                    continue;
                }
                // "-S" as the last word has no text to split, so the scan stops and env is treated
                // as an ordinary wrapper.
                if (!split) break;
                if (split->computed()) return refuse(kComputedProgram);
                std::size_t rest = std::min(w.size(), k + (separate ? 2 : 1));
                Words tail(w.begin() + static_cast<std::ptrdiff_t>(rest), w.end());
                ShellScript parsed = parse_shell_script(split->text());
                Words head = parsed.commands.empty() ? Words{} : parsed.commands.front().words;
                head.insert(head.end(), tail.begin(), tail.end());
                return program(std::move(head), in, depth + 1);
            }
            at = cmd;
            continue;
        }
        if (name == "watch") {
            bool exec_form = false;
            // Only the leading dash words are checked for -x/--exec, which makes watch run its
            // words directly like a wrapper.
            for (std::size_t k = at + 1; k < w.size() && w[k].text().starts_with("-"); ++k)
                exec_form = exec_form || w[k].text() == "-x" || w[k].text() == "--exec";
            std::size_t cmd = after_options(w, at + 1, *wrapper_named("watch"));
            if (exec_form) {
                at = cmd;
                continue;
            }
            // watch hands the rest of its words, joined, to sh -c.
            std::string line;
            // Example: "watch -n 1 rm -rf x" skips "-n 1" and hands "rm -rf x" to shell_text. Any
            // computed word makes the joined line unknown, so it is refused.
            for (std::size_t k = cmd; k < w.size(); ++k) {
                if (w[k].computed()) return refuse(kComputedShell);
                line += (line.empty() ? "" : " ") + w[k].text();
            }
            return line.empty() ? Decision{} : shell_text(line, depth + 1);
        }
        if (name == "runuser") {
            bool user_form = false;
            // Every following word is searched, not only options. With a user option, runuser
            // wraps a command; otherwise it falls through to the su handling below.
            for (std::size_t k = at + 1; k < w.size(); ++k)
                user_form = user_form || w[k].text() == "-u" || w[k].text().starts_with("--user");
            if (user_form) {
                at = after_options(w, at + 1, *wrapper_named("runuser"));
                continue;
            }
        }
        if (name == "su" || name == "script" || name == "runuser") {
            // su, script and runuser without a user option take shell text through -c. Without
            // one, they start a shell that reads standard input, so the input is judged as shell
            // code.
            auto text = command_option(w, at + 1, name == "script" ? "EIOT" : "sgGw");
            if (text) return text->computed() ? refuse(kComputedShell) : shell_text(text->text(), depth + 1);
            return program_on_stdin(false, in, depth);
        }
        // Only the -c form is handled here. Otherwise flock continues as a wrapper whose one
        // operand is its lock file or descriptor.
        if (name == "flock") {
            if (auto text = command_option(w, at + 1, "wE"))
                return text->computed() ? refuse(kComputedShell) : shell_text(text->text(), depth + 1);
        }
        // Example: "sudo -i" has no command after its options because 'i' is not one of sudo's
        // argument letters. Any short option group containing 's' or 'i', or --shell or --login,
        // then counts as an interactive shell.
        if (const Wrapper* wr = wrapper_named(name)) {
            std::size_t cmd = after_options(w, at + 1, *wr);
            // `sudo -s` / `sudo -i` / `doas -s` without a command start a shell that reads its input.
            if (cmd >= w.size() && (name == "sudo" || name == "doas")) {
                for (std::size_t k = at + 1; k < cmd; ++k) {
                    std::string t = w[k].text();
                    bool shell = t == "--shell" || t == "--login" ||
                                 (t.size() > 1 && t[0] == '-' && t[1] != '-' &&
                                  t.find_first_of("si") != std::string::npos);
                    if (shell) return program_on_stdin(false, in, depth);
                }
            }
            at = cmd;
            continue;
        }
        // The word after busybox is the applet to run. An option there instead (such as "--list")
        // runs no applet, so it is allowed.
        if (name == "busybox") {
            if (at + 1 >= w.size() || w[at + 1].text().starts_with("-")) return {};
            ++at;
            continue;
        }
        if (name == "xargs") return xargs(w, at, depth);
        // eval runs its arguments joined by blanks as new shell text, so they are analysed one
        // level deeper; one computed word refuses the whole line.
        if (name == "eval") {
            std::string line;
            for (std::size_t k = at + 1; k < w.size(); ++k) {
                if (w[k].computed()) return refuse(kComputedShell);
                line += (k > at + 1 ? " " : "") + w[k].text();
            }
            return shell_text(line, depth + 1);
        }
        // Only a process substitution or a standard-input path is analysed, since a named file's
        // content is not read here.
        if (name == "source" || name == ".") {
            if (at + 1 >= w.size()) return {};
            const ShellWord& file = w[at + 1];
            if (file.starts_computed() && file.text().starts_with("<(")) return refuse(kComputedShell);
            if (!file.computed() && is_stdin_path(file.text())) return program_on_stdin(false, in, depth);
            return {};
        }
        if (is_shell(name)) return shell_interpreter(w, at, in, depth);
        if (is_python(name)) return python_interpreter(w, at, in, depth);
        if (interpreter_named(name)) return other_interpreter(w, at, in);
        // The -exec commands are judged first, and find's own words still pass through rules, for
        // example for -delete.
        if (name == "find") {
            Decision d = find_commands(w, at, depth);
            if (!d) return d;
        }
        return rules(w, at);
    }
    // Reached only when 64 hops of wrappers pass without a decision.
    return refuse(kTooDeep);
}

// Reads the shell's options up to the first non-option word. '+' options such as "+x" count too,
// and --rcfile/--init-file and the letters o/O take a following word ("-o pipefail"). Example:
// "bash -xc 'rm -rf /'" sets c mode at i=2 and analyses "rm -rf /" as shell text.
Decision CodeAnalysis::shell_interpreter(const Words& w, std::size_t at, Input in, int depth) {
    bool c_mode = false, s_mode = false;
    std::size_t i = at + 1;
    while (i < w.size() && !w[i].computed()) {
        std::string t = w[i].text();
        if (t == "--" || t == "-") {
            s_mode = s_mode || t == "-";
            ++i;
            break;
        }
        if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
        if (t.starts_with("--")) {
            i += (t == "--rcfile" || t == "--init-file") ? 2 : 1;
            continue;
        }
        bool takes_next = false;
        for (std::size_t k = 1; k < t.size(); ++k) {
            c_mode = c_mode || t[k] == 'c';
            s_mode = s_mode || t[k] == 's';
            takes_next = takes_next || t[k] == 'o' || t[k] == 'O';
        }
        i += takes_next ? 2 : 1;
    }
    if (c_mode) {
        if (i >= w.size()) return {};
        if (w[i].computed()) return refuse(kComputedShell);
        return shell_text(w[i].text(), depth + 1);
    }
    // With -s the remaining words are positional parameters and commands come from standard input.
    // Without -s, the first word is a script file unless it names standard input.
    if (!s_mode && i < w.size()) {
        const ShellWord& script = w[i];
        if (script.starts_computed() && script.text().starts_with("<(")) return refuse(kComputedShell);
        if (script.computed() || !is_stdin_path(script.text())) return {}; // a script file
    }
    return program_on_stdin(false, in, depth);
}

// Example: "python3 -Bc CODE" reads 'B' as a flag, and 'c' ends the word, so the next word is
// analysed as Python one level deeper. "-cCODE" takes the rest of the same word. A computed code
// word is refused.
Decision CodeAnalysis::python_interpreter(const Words& w, std::size_t at, Input in, int depth) {
    std::size_t i = at + 1;
    while (i < w.size()) {
        std::string t = w[i].text();
        if (t == "-") return program_on_stdin(true, in, depth);
        if (t == "--") {
            ++i;
            break;
        }
        if (t.size() < 2 || t[0] != '-') break;
        if (t.starts_with("--")) {
            i += t == "--check-hash-based-pycs" ? 2 : 1;
            continue;
        }
        bool takes_next = false;
        for (std::size_t k = 1; k < t.size(); ++k) {
            char c = t[k];
            if (c == 'c') {
                if (k + 1 < t.size()) {
                    if (w[i].computed()) return refuse(kComputedPython);
                    return python(t.substr(k + 1), depth + 1);
                }
                if (i + 1 >= w.size()) return {};
                if (w[i + 1].computed()) return refuse(kComputedPython);
                return python(w[i + 1].text(), depth + 1);
            }
            // The module comes from the installation rather than from the command, so no code on
            // the command line is left to judge.
            if (c == 'm') return {}; // a module of the installation
            // -W and -X take an argument; when the letter ends its word, the argument is the next
            // word.
            if (c == 'W' || c == 'X') {
                takes_next = k + 1 == t.size();
                break;
            }
        }
        i += takes_next ? 2 : 1;
    }
    if (i < w.size()) {
        const ShellWord& script = w[i];
        if (script.starts_computed() && script.text().starts_with("<(")) return refuse(kComputedPython);
        if (script.computed() || !is_stdin_path(script.text())) return {}; // a script file
    }
    return program_on_stdin(true, in, depth);
}

// Allows inline code options and script files, since the pattern lists judge the text. A program
// read from standard input is refused when it comes from a pipe, unless a here-document or
// here-string supplies it. Long options are compared without their "=value" part.
Decision CodeAnalysis::other_interpreter(const Words& w, std::size_t at, Input in) {
    const Interpreter& lang = *interpreter_named(basename_of(w[at].text()));
    for (std::size_t i = at + 1; i < w.size(); ++i) {
        std::string t = w[i].text();
        if (t == "-") break;
        if (t == "--" || t.size() < 2 || t[0] != '-') {
            if (t == "--") ++i;
            if (i < w.size() && !is_stdin_path(w[i].text())) return {}; // a script file
            break;
        }
        if (t.starts_with("--")) {
            if (listed(lang.code_long, t.substr(0, t.find('=')))) return {};
            continue;
        }
        for (std::size_t k = 1; k < t.size(); ++k)
            if (lang.code_letters.find(t[k]) != std::string_view::npos) return {}; // inline code
    }
    if (in.piped && !in.text) return refuse(kPipedInterpreter);
    return {};
}

// A here-string gives its target word and a here-document gives its body. A body that is not
// literal and contains expansions changes at run time, so it is refused. Blank text is allowed,
// and a pipe with no text is refused. Plain standard input with neither is allowed.
Decision CodeAnalysis::program_on_stdin(bool python_code, Input in, int depth) {
    if (in.text) {
        std::string text;
        if (in.text->op == "<<<") {
            if (in.text->target.computed()) return refuse(python_code ? kComputedPython : kComputedShell);
            text = in.text->target.text();
        } else {
            if (!in.text->body_literal && has_expansion(in.text->body))
                return refuse(python_code ? kComputedPython : kComputedShell);
            text = in.text->body;
        }
        if (trim(text).empty()) return {};
        return python_code ? python(text, depth + 1) : shell_text(text, depth + 1);
    }
    if (in.piped) return refuse(kPipedInterpreter);
    return {};
}

// Finds where xargs' command starts and its replace string: -i with an optional attached value
// that defaults to "{}", -I R, or --replace[=R]. Letters from "adEILnPs" take an attached or
// next-word argument; -e and -l take only an attached one.
Decision CodeAnalysis::xargs(const Words& w, std::size_t at, int depth) {
    std::optional<std::string> replace; // -I R: the input goes where R is written
    std::size_t i = at + 1;
    while (i < w.size() && !w[i].computed()) {
        std::string t = w[i].text();
        if (t == "--") {
            ++i;
            break;
        }
        if (t.size() < 2 || t[0] != '-') break;
        if (t.starts_with("--")) {
            std::size_t eq = t.find('=');
            std::string opt = t.substr(0, eq);
            if (opt == "--replace") replace = eq == std::string::npos ? "{}" : t.substr(eq + 1);
            bool takes = eq == std::string::npos &&
                         listed("--arg-file --delimiter --eof --max-lines --max-args --max-procs --max-chars "
                                "--process-slot-var",
                                opt);
            i += takes ? 2 : 1;
            continue;
        }
        std::size_t next = i + 1;
        for (std::size_t k = 1; k < t.size(); ++k) {
            char c = t[k];
            std::string rest = t.substr(k + 1);
            if (c == 'i') {
                replace = rest.empty() ? "{}" : rest;
                break;
            }
            if (c == 'e' || c == 'l') break; // optional argument, attached
            if (std::string_view("adEILnPs").find(c) != std::string_view::npos) {
                std::string arg = rest;
                if (rest.empty() && next < w.size()) arg = w[next++].text();
                if (c == 'I') replace = arg;
                break;
            }
        }
        i = next;
    }
    // No command after the options means xargs runs echo.
    if (i >= w.size()) return {}; // echo
    Words cmd(w.begin() + static_cast<std::ptrdiff_t>(i), w.end());
    // Example: "xargs -I % rm %" makes "%" a run-time value in ["rm","%"]. Without a replace
    // string, one computed word stands for the appended input. The command gets an empty Input
    // because xargs' pipe feeds arguments, not its standard input.
    if (replace && !replace->empty()) {
        for (auto& word : cmd)
            word = with_computed(word, *replace);
    } else {
        cmd.push_back(computed_word("{xargs input}"));
    }
    return program(std::move(cmd), Input{}, depth + 1);
}

// Each -exec, -execdir, -ok or -okdir starts a command that runs until ";" or a "+" right after
// "{}", or to the end of the words. "{}" becomes a run-time value, and the first refused command
// decides.
Decision CodeAnalysis::find_commands(const Words& w, std::size_t at, int depth) {
    for (std::size_t k = at + 1; k < w.size(); ++k) {
        std::string t = w[k].text();
        if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") continue;
        Words cmd;
        for (++k; k < w.size(); ++k) {
            std::string part = w[k].text();
            if (part == ";" || (part == "+" && !cmd.empty() && cmd.back().text() == "{}")) break;
            cmd.push_back(with_computed(w[k], "{}"));
        }
        Decision d = program(std::move(cmd), Input{}, depth + 1);
        if (!d) return d;
    }
    return {};
}
} // namespace dz::security
