// Kept modules: skill libraries executed from their source into modules of their own, their functions
// called later, and the table of published libraries that in-process code sees as `libs`.
#include "core/log.hpp"
#include "core/text.hpp"
#include "python/interpreter.hpp"
#include "python/plugin/capture.hpp"
#include "python/plugin/embed.hpp"
#include "tasks/task_store.hpp"

#include <algorithm>
#include <optional>
#include <pybind11/embed.h>
#include <set>

namespace py = pybind11;

namespace dz::python {

namespace {

// Both are touched only with the GIL held and live as long as the interpreter (never finalised).
PyObject* g_interrupt_type = nullptr;
// Each published alias holds one owned reference. publish_libraries_here replaces the whole table
// and drops the old references, and add_published_libraries reads it.
std::vector<std::pair<std::string, PyObject*>>* g_libraries = nullptr;

// The exception class is created on first use and reused afterwards. It derives from
// BaseException, so a plain `except Exception` in script code does not catch it.
py::handle interrupt_type() {
    if (!g_interrupt_type)
        g_interrupt_type = PyErr_NewExceptionWithDoc("dozude_host.CallInterrupted",
                                                     "A call ran past its time limit and was interrupted.",
                                                     PyExc_BaseException, nullptr);
    return g_interrupt_type;
}

// A string key is taken as it is; any other key becomes its JSON text form.
std::string key_text(const py::handle& key) {
    Json k = from_python(key);
    return k.is_string() ? k.get<std::string>() : text_form(k);
}

// Public callables the module defined itself, in name order.
std::vector<std::string> module_exports(const py::dict& ns, const std::string& unique_name,
                                        const std::set<std::string>& offered) {
    std::vector<std::string> names;
    for (auto item : ns) {
        if (!py::isinstance<py::str>(item.first)) continue;
        std::string name = key_text(item.first);
        // Private names, names the host put into the namespace, BASE and DATA are all left out.
        // Host helpers therefore never show up as the module's exports.
        if (name.empty() || name[0] == '_' || offered.count(name) || name == "BASE" || name == "DATA")
            continue;
        if (!PyCallable_Check(item.second.ptr())) continue;
        // Only callables whose __module__ equals the module's name are kept. A function defined by
        // the executed source gets that name from the namespace's __name__, so imported functions
        // are excluded.
        py::object owner = py::getattr(item.second, "__module__", py::none());
        if (owner.is_none() || !py::isinstance<py::str>(owner) || owner.cast<std::string>() != unique_name)
            continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Public callables, the module's own first (its exports are what a caller looks for), each part sorted.
std::vector<std::string> public_callables(const py::dict& ns) {
    // A module with no __name__ gets an empty own name, so its callables count as its own only if
    // their __module__ is also an empty string.
    const std::string own = ns.contains("__name__") ? key_text(ns["__name__"]) : "";
    std::vector<std::string> mine, others;
    for (auto item : ns) {
        if (!py::isinstance<py::str>(item.first)) continue;
        std::string name = key_text(item.first);
        if (name.empty() || name[0] == '_' || !PyCallable_Check(item.second.ptr())) continue;
        py::object owner = py::getattr(item.second, "__module__", py::none());
        const bool is_own = py::isinstance<py::str>(owner) && owner.cast<std::string>() == own;
        (is_own ? mine : others).push_back(std::move(name));
    }
    std::sort(mine.begin(), mine.end());
    std::sort(others.begin(), others.end());
    // Own names come first, then the rest, each part sorted. For example, own {b, a} and foreign
    // {z} give [a, b, z].
    mine.insert(mine.end(), others.begin(), others.end());
    return mine;
}

// Uses the text of the exception value, or "task cancelled" when there is no value or its text is
// empty.
std::string cancel_text(py::error_already_set& e) {
    py::object v = e.value();
    std::string text = v ? from_python(py::str(v)).get<std::string>() : std::string();
    return text.empty() ? "task cancelled" : text;
}

// Printed output is logged once, after the GIL section ends. It is trimmed and shortened to 3000,
// and whitespace-only output is not logged.
void log_printed(const PrintCapture& capture) {
    std::string printed = trim(sanitize_utf8(capture.text()));
    if (!printed.empty()) runtime_log(short_text(printed, 3000), {"INFO", "print", true});
}

} // namespace

// Builds a new module named unique_name, copies the host environment into its namespace, registers
// it in sys.modules and runs the source there. Each copied name is recorded so the exports leave
// it out.
ModuleLoad load_module_here(const std::string& unique_name, const std::string& file_path,
                            const std::string& source, void** module_out) {
    ensure_interpreter_here();
    ModuleLoad out;
    *module_out = nullptr;
    PrintCapture capture(PRINT_CAPTURE_LIMIT);
    {
        py::gil_scoped_acquire gil;
        PrintCaptureScope scope(capture);
        try {
            py::module_ builtins = py::module_::import("builtins");
            py::object module = py::module_::import("types").attr("ModuleType")(unique_name);
            py::dict ns = module.attr("__dict__");
            std::set<std::string> offered;
            py::dict env = build_exec_env(false);
            for (auto item : env) {
                std::string name = key_text(item.first);
                // The environment's __builtins__ and __name__ are skipped, so the module keeps the
                // builtins module and its own name.
                if (name == "__builtins__" || name == "__name__") continue;
                ns[item.first] = item.second;
                offered.insert(std::move(name));
            }
            ns["__builtins__"] = builtins;
            ns["__file__"] = file_path;
            // The module is registered before the source runs, so it is already in sys.modules
            // while the source executes.
            py::module_::import("sys").attr("modules")[py::str(unique_name)] = module;
            *module_out = module.inc_ref().ptr();
            try {
                // file_path is given as the compile filename, so tracebacks from this source name
                // that file.
                py::object compiled = builtins.attr("compile")(to_python(Json(source)), file_path, "exec");
                builtins.attr("exec")(compiled, ns);
                out.ok = true;
                out.exports = module_exports(ns, unique_name, offered);
            } catch (py::error_already_set& e) {
                if (e.matches(task_cancelled_type())) {
                    out.cancelled = true;
                    out.error = cancel_text(e);
                } else {
                    out.error = exception_text(e);
                }
            }
        } catch (py::error_already_set& e) {
            out.error = exception_text(e);
        } catch (const tasks::TaskCancelledError& e) {
            out.cancelled = true;
            out.error = e.what();
        } catch (const std::exception& e) {
            out.error = e.what();
        }
    }
    log_printed(capture);
    return out;
}

// args is used as positional arguments only when it is an array, and kwargs as keyword arguments
// only when it is an object. Any other value means no arguments of that kind.
ModuleCall call_module_here(void* module, const std::string& function, const Json& args, const Json& kwargs) {
    ensure_interpreter_here();
    ModuleCall out;
    // A cancellation is only recorded here. It is rethrown after the GIL is released and the
    // printed output has been logged.
    std::optional<std::string> cancelled;
    PrintCapture capture(PRINT_CAPTURE_LIMIT);
    {
        py::gil_scoped_acquire gil;
        PrintCaptureScope scope(capture);
        try {
            // Borrowed handle: the reference stays owned by whoever received it from
            // load_module_here.
            py::handle mod(static_cast<PyObject*>(module));
            py::dict ns = mod.attr("__dict__");
            py::str key(function);
            if (!ns.contains(key) || !PyCallable_Check(py::object(ns[key]).ptr())) {
                out.status = ModuleCall::Status::missing_function;
                // A missing or non-callable name is answered with missing_function and the
                // module's public callables.
                out.callables = public_callables(ns);
            } else {
                py::object fn = ns[key];
                py::tuple pargs = args.is_array() ? py::tuple(to_python(args)) : py::tuple(0);
                py::dict pkwargs = kwargs.is_object() ? py::dict(to_python(kwargs)) : py::dict();
                py::object value = fn(*pargs, **pkwargs);
                out.result = from_python(value);
                out.status = ModuleCall::Status::ok;
            }
        } catch (py::error_already_set& e) {
            if (e.matches(task_cancelled_type()))
                cancelled = cancel_text(e);
            else
                out.error = exception_text(e);
        } catch (const tasks::TaskCancelledError& e) {
            cancelled = e.what();
        } catch (const std::exception& e) {
            out.error = e.what();
        }
    }
    log_printed(capture);
    // Cancellation from Python and from C++ both leave as tasks::TaskCancelledError.
    if (cancelled) throw tasks::TaskCancelledError(*cancelled);
    return out;
}

// Drops a reference such as the one load_module_here hands out; null is ignored. The GIL is taken
// because a decref may run Python finalisers.
void release_object_here(void* object) {
    if (!object) return;
    py::gil_scoped_acquire gil;
    Py_DECREF(static_cast<PyObject*>(object));
}

void publish_libraries_here(const std::vector<std::pair<std::string, void*>>& aliases) {
    ensure_interpreter_here();
    py::gil_scoped_acquire gil;
    auto* fresh = new std::vector<std::pair<std::string, PyObject*>>();
    for (const auto& [alias, object] : aliases) {
        // New references are taken before the old table's references are dropped. An object
        // present in both tables therefore stays alive across the swap.
        Py_INCREF(static_cast<PyObject*>(object));
        fresh->emplace_back(alias, static_cast<PyObject*>(object));
    }
    std::vector<std::pair<std::string, PyObject*>>* old = g_libraries;
    g_libraries = fresh;
    if (old) {
        for (auto& [alias, object] : *old)
            Py_DECREF(object);
        delete old;
    }
}

// Every published library goes into env["libs"]. It is also bound under its alias at top level,
// unless env already has that name.
void add_published_libraries(py::dict& env) {
    py::dict libs;
    if (g_libraries)
        for (const auto& [alias, object] : *g_libraries) {
            py::str key(alias);
            libs[key] = py::handle(object);
            if (!env.contains(key)) env[key] = py::handle(object);
        }
    env["libs"] = libs;
}

// Raises CallInterrupted asynchronously in the Python thread with that id. It takes effect when
// that thread next runs Python code; an id that matches no thread changes nothing.
void interrupt_thread_here(unsigned long thread_id) {
    ensure_interpreter_here();
    py::gil_scoped_acquire gil;
    PyThreadState_SetAsyncExc(thread_id, interrupt_type().ptr());
}

// Lists top-level function, async function and class names in source order, without running the
// source. Returns nothing when the source does not parse.
std::optional<std::vector<std::string>> top_level_definitions_here(std::string_view source) {
    ensure_interpreter_here();
    py::gil_scoped_acquire gil;
    try {
        py::module_ ast = py::module_::import("ast");
        py::object tree = ast.attr("parse")(to_python(Json(std::string(source))));
        py::object defs =
            py::make_tuple(ast.attr("FunctionDef"), ast.attr("AsyncFunctionDef"), ast.attr("ClassDef"));
        std::vector<std::string> names;
        for (auto node : tree.attr("body"))
            if (PyObject_IsInstance(node.ptr(), defs.ptr()) == 1)
                names.push_back(node.attr("name").cast<std::string>());
        return names;
    } catch (py::error_already_set&) {
        return std::nullopt;
    }
}

} // namespace dz::python
