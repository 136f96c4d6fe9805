// The Python side of the analysis: the calls and references a syntax reader found in the code (names
// already resolved through imports, aliases, __import__ and getattr) are judged here. Deleting functions
// are refused; the shell text or program handed to os.system, subprocess and their relatives goes through
// the command analysis, a value computed at run time standing for a variable the shell would expand.
#include "core/text.hpp"
#include "security/code_analysis.hpp"

namespace dz::security {

namespace {

using Kind = ShellWord::Kind;

// How a function uses its arguments.
enum class Use {
    deletes,         // removes files or folders
    shell_text,      // runs its argument with /bin/sh -c
    popen,           // subprocess: an argument vector, or shell text with shell=True
    path_list,       // os.execv(path, argv): the program, then a list whose first item is argv[0]
    path_varargs,    // os.execl(path, arg0, arg1, ...)
    argv_list,       // pty.spawn(argv)
    program_varargs, // asyncio.create_subprocess_exec(program, *args)
    code,            // runs Python text: exec, eval, compile
};

struct CallRule {
    std::string_view name;
    Use use;
    int arg = 0;                  // position of the command, program or path
    std::string_view keyword;     // its keyword name
    std::string_view reason = ""; // for deleting functions
};

constexpr CallRule kCallRules[] = {
    {"os.remove", Use::deletes, 0, "path", "os.remove is blocked"},
    {"os.unlink", Use::deletes, 0, "path", "os.unlink is blocked"},
    {"os.rmdir", Use::deletes, 0, "path", "os.rmdir is blocked"},
    {"os.removedirs", Use::deletes, 0, "name", "os.removedirs is blocked"},
    {"shutil.rmtree", Use::deletes, 0, "path", "shutil.rmtree is blocked"},
    {"os.system", Use::shell_text, 0, "command"},
    {"os.popen", Use::shell_text, 0, "cmd"},
    {"subprocess.getoutput", Use::shell_text, 0, "cmd"},
    {"subprocess.getstatusoutput", Use::shell_text, 0, "cmd"},
    {"asyncio.create_subprocess_shell", Use::shell_text, 0, "cmd"},
    {"subprocess.run", Use::popen, 0, "args"},
    {"subprocess.call", Use::popen, 0, "args"},
    {"subprocess.check_call", Use::popen, 0, "args"},
    {"subprocess.check_output", Use::popen, 0, "args"},
    {"subprocess.Popen", Use::popen, 0, "args"},
    {"os.execv", Use::path_list, 0, "path"},
    {"os.execve", Use::path_list, 0, "path"},
    {"os.execvp", Use::path_list, 0, "file"},
    {"os.execvpe", Use::path_list, 0, "file"},
    {"os.execl", Use::path_varargs, 0, "path"},
    {"os.execle", Use::path_varargs, 0, "path"},
    {"os.execlp", Use::path_varargs, 0, "file"},
    {"os.execlpe", Use::path_varargs, 0, "file"},
    {"os.spawnv", Use::path_list, 1, "path"},
    {"os.spawnve", Use::path_list, 1, "path"},
    {"os.spawnvp", Use::path_list, 1, "file"},
    {"os.spawnvpe", Use::path_list, 1, "file"},
    {"os.spawnl", Use::path_varargs, 1, "path"},
    {"os.spawnle", Use::path_varargs, 1, "path"},
    {"os.spawnlp", Use::path_varargs, 1, "file"},
    {"os.spawnlpe", Use::path_varargs, 1, "file"},
    {"os.posix_spawn", Use::path_list, 0, "path"},
    {"os.posix_spawnp", Use::path_list, 0, "path"},
    {"pty.spawn", Use::argv_list, 0, "argv"},
    {"asyncio.create_subprocess_exec", Use::program_varargs, 0, "program"},
    {"builtins.exec", Use::code, 0, "source"},
    {"builtins.eval", Use::code, 0, "source"},
    {"builtins.compile", Use::code, 0, "source"},
};

// Methods that delete, called on an object the reader cannot name (almost always a pathlib path), and on
// the pathlib classes.
constexpr std::pair<std::string_view, std::string_view> kDeletingMethods[] = {
    {"unlink", "pathlib unlink is blocked"},
    {"rmdir", "pathlib rmdir is blocked"},
    {"rmtree", "shutil.rmtree is blocked"},
    {"removedirs", "os.removedirs is blocked"},
};

// The shell spelling of a value known only at run time.
constexpr std::string_view kRunTimeValue = "${__value}";

std::string_view deleting_method_reason(std::string_view method) {
    for (const auto& [name, reason] : kDeletingMethods)
        if (name == method) return reason;
    return {};
}

// "posix.remove" is os.remove; "pathlib.Path.unlink" a deleting method.
const CallRule* rule_for(std::string& name, std::string_view& method_reason) {
    for (std::string_view alias : {"posix.", "nt."})
        if (name.starts_with(alias)) name = "os." + name.substr(alias.size());
    for (const auto& r : kCallRules)
        if (r.name == name) return &r;
    if (name.starts_with("pathlib.")) {
        std::size_t dot = name.rfind('.');
        method_reason = deleting_method_reason(std::string_view(name).substr(dot + 1));
    }
    return nullptr;
}

// One argument as the reader encoded it: {"text"}, {"list", "more"}, {"words"}, {"bool"}, {"none"},
// {"starred"}, or null for a value known only at run time. `present` is false when the call does not
// give it at all.
struct Arg {
    bool present = false;
    Json value; // null: computed
};

Arg argument(const Json& fact, int index, std::string_view keyword) {
    const Json& args = fact.contains("args") ? fact["args"] : Json::array();
    const Json& kwargs = fact.contains("kwargs") ? fact["kwargs"] : Json::object();
    for (int k = 0; k < static_cast<int>(args.size()) && k <= index; ++k)
        if (args[k].is_object() && args[k].contains("starred")) return {true, nullptr};
    if (index < static_cast<int>(args.size())) return {true, args[index]};
    if (!keyword.empty() && kwargs.is_object() && kwargs.contains(std::string(keyword)))
        return {true, kwargs[std::string(keyword)]};
    if (kwargs.is_object() && kwargs.contains("**")) return {true, nullptr};
    return {};
}

bool is_none(const Json& v) {
    return v.is_object() && v.contains("none");
}

std::optional<std::string> text_of(const Json& v) {
    if (v.is_object() && v.contains("text") && v["text"].is_string()) return v["text"].get<std::string>();
    return std::nullopt;
}

// A text value as shell text: the parts computed at run time (marked by the reader with NUL) read like a
// variable the shell expands there.
std::string shell_text_of(const Json& v) {
    if (auto t = text_of(v)) return replace_all(*t, std::string(1, '\0'), std::string(kRunTimeValue));
    if (v.is_object() && v.contains("words") && v["words"].is_string())
        return replace_all(v["words"].get<std::string>(), std::string(1, '\0'), std::string(kRunTimeValue));
    return std::string(kRunTimeValue);
}

// A value as one argument word.
ShellWord word_of(const Json& v) {
    ShellWord w;
    auto t = text_of(v);
    if (!t) {
        w.add(kRunTimeValue, Kind::expansion);
        return w;
    }
    std::string_view rest = *t;
    for (std::size_t at; (at = rest.find('\0')) != std::string_view::npos;) {
        w.add(rest.substr(0, at), Kind::quoted);
        w.parts.push_back({std::string(kRunTimeValue), Kind::expansion});
        rest.remove_prefix(at + 1);
    }
    w.add(rest, Kind::quoted);
    if (w.parts.empty()) w.parts.push_back({"", Kind::quoted});
    return w;
}

// A list value as argument words (a value that is no list counts as any number of unknown words).
std::vector<ShellWord> words_of(const Json& v, std::size_t skip) {
    std::vector<ShellWord> out;
    if (!(v.is_object() && v.contains("list") && v["list"].is_array())) {
        out.push_back(word_of(nullptr));
        return out;
    }
    const Json& items = v["list"];
    for (std::size_t k = skip; k < items.size(); ++k)
        out.push_back(word_of(items[k]));
    if (v.value("more", false)) out.push_back(word_of(nullptr));
    return out;
}

std::vector<ShellWord> rest_of(const Json& fact, std::size_t from) {
    std::vector<ShellWord> out;
    const Json& args = fact.contains("args") ? fact["args"] : Json::array();
    for (std::size_t k = from; k < args.size(); ++k)
        out.push_back(word_of(args[k].is_object() && args[k].contains("starred") ? Json() : args[k]));
    return out;
}

Decision subprocess_call(const Json& fact, CodeAnalysis& analysis, int depth) {
    Arg main = argument(fact, 0, "args");
    if (!main.present) return {};
    Arg shell = argument(fact, 1000, "shell");
    Arg executable = argument(fact, 1000, "executable");
    Arg input = argument(fact, 1000, "input"), stdin_arg = argument(fact, 1000, "stdin");
    const bool piped =
        (input.present && !is_none(input.value)) || (stdin_arg.present && !is_none(stdin_arg.value));
    // shell=True, or a value that may be true.
    const bool shell_false = !shell.present || is_none(shell.value) ||
                             (shell.value.is_object() && shell.value.value("bool", true) == false);
    const Json& v = main.value;
    if (text_of(v) || (v.is_object() && v.contains("words")))
        return analysis.shell_text(shell_text_of(v), depth + 1, piped);
    if (!(v.is_object() && v.contains("list"))) return refuse(kComputedProgram);
    if (!shell_false) {
        const Json& items = v["list"];
        Decision d =
            analysis.shell_text(items.empty() ? std::string() : shell_text_of(items[0]), depth + 1, piped);
        if (!d) return d;
    }
    std::vector<ShellWord> argv = words_of(v, 0);
    if (executable.present && !is_none(executable.value)) {
        ShellWord program = word_of(executable.value);
        if (argv.empty())
            argv.push_back(program);
        else
            argv.front() = program;
    }
    if (argv.empty()) return {};
    return analysis.argv(std::move(argv), depth + 1, piped);
}

Decision judge_call(const Json& fact, const CallRule& rule, CodeAnalysis& analysis, int depth) {
    Arg main = argument(fact, rule.arg, rule.keyword);
    switch (rule.use) {
    case Use::deletes:
        return refuse(rule.reason);
    case Use::shell_text: {
        if (!main.present) return {};
        bool piped = false;
        if (rule.name == "os.popen") {
            // popen(cmd, "w") writes into the command's standard input.
            Arg mode = argument(fact, 1, "mode");
            piped =
                mode.present && text_of(mode.value).value_or("w").find_first_of("wa+") != std::string::npos;
        }
        return analysis.shell_text(shell_text_of(main.value), depth + 1, piped);
    }
    case Use::popen:
        return subprocess_call(fact, analysis, depth);
    case Use::path_list: {
        if (!main.present) return {};
        std::vector<ShellWord> argv{word_of(main.value)};
        Arg list = argument(fact, rule.arg + 1, "argv");
        if (list.present)
            for (auto& w : words_of(list.value, 1))
                argv.push_back(std::move(w));
        return analysis.argv(std::move(argv), depth + 1);
    }
    case Use::path_varargs: {
        if (!main.present) return {};
        std::vector<ShellWord> argv{word_of(main.value)};
        for (auto& w : rest_of(fact, static_cast<std::size_t>(rule.arg) + 2))
            argv.push_back(std::move(w));
        return analysis.argv(std::move(argv), depth + 1);
    }
    case Use::argv_list: {
        if (!main.present) return {};
        if (text_of(main.value)) return analysis.argv({word_of(main.value)}, depth + 1);
        return analysis.argv(words_of(main.value, 0), depth + 1);
    }
    case Use::program_varargs: {
        if (!main.present) return {};
        std::vector<ShellWord> argv{word_of(main.value)};
        for (auto& w : rest_of(fact, 1))
            argv.push_back(std::move(w));
        return analysis.argv(std::move(argv), depth + 1);
    }
    case Use::code: {
        if (!main.present) return {};
        auto text = text_of(main.value);
        if (!text || text->find('\0') != std::string::npos) return refuse(kComputedPython);
        if (trim(*text).empty()) return {};
        return analysis.python(*text, depth + 1);
    }
    }
    return {};
}

} // namespace

const Json& python_watch_list() {
    static const Json watch = {
        {"modules", {"os", "posix", "nt", "shutil", "pathlib", "subprocess", "pty", "asyncio", "builtins"}},
        {"methods", {"unlink", "rmdir", "rmtree", "removedirs"}},
    };
    return watch;
}

Decision judge_python_facts(const Json& facts, CodeAnalysis& analysis, int depth) {
    const Json& list = facts.contains("facts") && facts["facts"].is_array() ? facts["facts"] : Json::array();
    for (const Json& fact : list) {
        if (!fact.is_object()) continue;
        if (fact.contains("method")) {
            std::string_view reason = deleting_method_reason(fact.value("method", ""));
            if (!reason.empty()) return refuse(reason);
            continue;
        }
        if (fact.contains("computed")) {
            return refuse(fact.value("computed", "") == "module" ? kComputedModule : kComputedAttribute);
        }
        std::string name = fact.value("name", "");
        std::string_view method_reason;
        const CallRule* rule = rule_for(name, method_reason);
        if (!method_reason.empty()) return refuse(method_reason);
        if (!rule) continue;
        if (!fact.value("call", false)) {
            // A function passed around as a value (map(os.remove, ...), callbacks): its arguments are
            // not in sight.
            if (rule->use == Use::deletes) return refuse(rule->reason);
            return refuse(rule->use == Use::code ? kComputedPython : kComputedProgram);
        }
        Decision d = judge_call(fact, *rule, analysis, depth);
        if (!d) return d;
    }
    return {};
}

} // namespace dz::security
