#include "python/interpreter_api.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "python/helpers.hpp"
#include "python/plugin/capture.hpp"
#include "python/plugin/code_reader.hpp"
#include "python/plugin/embed.hpp"
#include "tasks/task_store.hpp"

#include <atomic>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <optional>
#include <pybind11/embed.h>

namespace py = pybind11;

namespace dz::python {

namespace {

std::once_flag g_start_once;
std::atomic<bool> g_started{false};

std::mutex g_hooks_mu;
std::map<std::string, EnvHook>& hooks() {
    static std::map<std::string, EnvHook> h;
    return h;
}

void start_interpreter() {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.isolated = 0;
    // PYTHONHOME/PYTHONPATH of another installation must not redirect the system library.
    config.use_environment = 0;
    config.user_site_directory = 1;
    config.site_import = 1;
    config.install_signal_handlers = 0; // the agent owns its signals
    config.parse_argv = 0;
    // The library paths are found from the program name; and sys.executable must name a real interpreter
    // (multiprocessing and subprocess calls start it), never this program.
    PyConfig_SetString(&config, &config.program_name, L"/usr/bin/python3");
    PyConfig_SetString(&config, &config.executable, L"/usr/bin/python3");
    py::initialize_interpreter(&config, 0, nullptr, false);
    {
        py::module_ sys = py::module_::import("sys");
        py::module_ host = py::module_::import("dozude_host");
        sys.attr("stdout") = host.attr("OutputSink")(false);
        sys.attr("stderr") = host.attr("OutputSink")(true);
        // input() must not wait on the agent's own stdin.
        sys.attr("stdin") = host.attr("EmptyInput")();
        sys.attr("argv") = py::make_tuple("");
    }
    // The starting thread gives the GIL up for good; from here on every use takes it through a scoped
    // acquire. The release object is never destroyed: the interpreter lives as long as the process.
    new py::gil_scoped_release();
    g_started = true;
}

} // namespace

std::string exception_text(py::error_already_set& e) {
    py::object value = e.value();
    std::string type_name = e.type() ? py::str(e.type().attr("__name__")).cast<std::string>() : "Error";
    if (e.matches(PyExc_SystemExit)) {
        py::object code = value ? py::getattr(value, "code", py::none()) : py::none();
        return code.is_none() ? "SystemExit" : "SystemExit: " + text_form(from_python(code));
    }
    std::string msg = value ? from_python(py::str(value)).get<std::string>() : "";
    return msg.empty() ? type_name : msg;
}

void ensure_interpreter_here() {
    std::call_once(g_start_once, start_interpreter);
}
bool interpreter_started_here() {
    return g_started;
}

void add_env_hook(const std::string& name, EnvHook hook) {
    std::lock_guard lk(g_hooks_mu);
    hooks()[name] = std::move(hook);
}

py::object make_helper_proxy(const std::string& name) {
    return py::cpp_function(
        [name](py::args args, py::kwargs kwargs) -> py::object {
            HelperCall call{from_python(args), from_python(kwargs)};
            HelperAnswer answer;
            {
                // C++ work (locks, child processes, nested runs) never happens while holding the GIL.
                py::gil_scoped_release nogil;
                answer = call_helper(name, call);
            }
            if (answer.is_pair) return py::make_tuple(answer.pair.ok, to_python(answer.pair.result));
            return to_python(answer.value);
        },
        py::name(name.c_str()));
}

py::dict build_exec_env(bool with_libraries) {
    // Gathered with the GIL released: the registries and roots sit behind C++ locks.
    std::vector<std::string> names;
    std::string base, data, schedule;
    std::map<std::string, EnvHook> snapshot;
    {
        py::gil_scoped_release nogil;
        names = offered_helper_names();
        base = base_dir().string();
        data = data_dir().string();
        schedule = data_file("schedule.json").string();
        std::lock_guard lk(g_hooks_mu);
        snapshot = hooks();
    }
    py::dict env;
    env["__builtins__"] = py::module_::import("builtins");
    env["__name__"] = "__main__";
    env["ui"] = py::none();
    env["GLOBAL_UI"] = py::none();
    env["BASE"] = base;
    env["DATA"] = data;
    env["SCHEDULE"] = schedule;
    env["libs"] = py::dict();
    env["TaskCancelledError"] = task_cancelled_type();
    // Proxies resolve their helper at call time, so one per name serves every run. The table is only
    // touched with the GIL held, and its objects live as long as the interpreter (never released).
    static std::map<std::string, PyObject*> proxies;
    for (const auto& name : names) {
        PyObject*& proxy = proxies[name];
        if (!proxy) proxy = make_helper_proxy(name).release().ptr();
        env[py::str(name)] = py::handle(proxy);
    }
    if (with_libraries) add_published_libraries(env);
    for (auto& [n, hook] : snapshot)
        hook(env);
    return env;
}

RunOutcome run_code_here(std::string_view code) {
    ensure_interpreter_here();
    RunOutcome out;
    PrintCapture capture(PRINT_CAPTURE_LIMIT);
    std::optional<std::string> cancelled;
    {
        py::gil_scoped_acquire gil;
        PrintCaptureScope scope(capture);
        try {
            py::dict env = build_exec_env();
            py::module_ builtins = py::module_::import("builtins");
            py::object compiled =
                builtins.attr("compile")(to_python(Json(std::string(code))), "<dozude-python>", "exec");
            // One dict as globals and locals: a function defined by the code sees its top-level names.
            builtins.attr("exec")(compiled, env);
            out.ok = true;
            if (env.contains("result")) {
                out.result = from_python(env["result"]);
                out.result_bound = true;
            }
        } catch (py::error_already_set& e) {
            if (e.matches(task_cancelled_type())) {
                py::object v = e.value();
                cancelled = v ? from_python(py::str(v)).get<std::string>() : std::string();
            } else {
                out.error = exception_text(e);
            }
        } catch (const tasks::TaskCancelledError& e) {
            cancelled = e.what();
        } catch (const std::exception& e) {
            out.error = e.what();
        }
        try {
            py::module_::import("sys").attr("stdout").attr("flush")();
        } catch (py::error_already_set&) {
        }
    }
    out.output = sanitize_utf8(capture.text());
    if (capture.truncated()) out.output += "\n" + std::string(kTruncatedMark);
    std::string printed = trim(out.output);
    if (!printed.empty()) runtime_log(short_text(printed, 3000), {"INFO", "print", true});
    if (cancelled) throw tasks::TaskCancelledError(cancelled->empty() ? "task cancelled" : *cancelled);
    if (out.ok && !out.result_bound) out.result = printed.empty() ? Json("ok") : Json(printed);
    return out;
}

} // namespace dz::python

extern "C" __attribute__((visibility("default"))) const dz::python::InterpreterApi*
dozude_python_interpreter_v1() {
    static const dz::python::InterpreterApi api{dz::python::run_code_here,
                                                dz::python::ensure_interpreter_here,
                                                dz::python::interpreter_started_here,
                                                dz::python::read_python_syntax_here,
                                                dz::python::load_module_here,
                                                dz::python::call_module_here,
                                                dz::python::release_object_here,
                                                dz::python::publish_libraries_here,
                                                dz::python::interrupt_thread_here,
                                                dz::python::top_level_definitions_here};
    return &api;
}
