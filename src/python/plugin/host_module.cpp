// The built-in module "dozude_host": the output sink behind sys.stdout/sys.stderr, the TaskCancelledError
// class, and the capture of printed text per running thread.
#include "core/log.hpp"
#include "core/text.hpp"
#include "python/plugin/capture.hpp"
#include "python/plugin/embed.hpp"
#include "tasks/task_store.hpp"

#include <pybind11/embed.h>
#include <vector>

namespace py = pybind11;

namespace dz::python {

namespace {

thread_local PrintCapture* t_capture = nullptr;
thread_local std::string t_console_line;

// The class object is created once and kept for the life of the process (the interpreter is never
// finalised), so no Python reference is released by a static destructor.
PyObject* g_cancel_type = nullptr;

struct OutputSink {
    bool is_err = false;
    std::size_t write(const std::string& text) {
        if (t_capture) {
            t_capture->append(text);
            return text.size();
        }
        // Not inside a run (a thread the code left behind): line by line to the console and the log ring.
        t_console_line += text;
        std::vector<std::string> lines;
        std::size_t nl;
        while ((nl = t_console_line.find('\n')) != std::string::npos) {
            lines.push_back(t_console_line.substr(0, nl));
            t_console_line.erase(0, nl + 1);
        }
        if (!lines.empty()) {
            py::gil_scoped_release nogil; // the log ring has its own lock
            for (const auto& line : lines)
                console_print(line);
        }
        return text.size();
    }
};

} // namespace

void PrintCapture::append(std::string_view text) {
    if (text_.size() >= limit_) {
        truncated_ = true;
        return;
    }
    std::size_t take = std::min(text.size(), limit_ - text_.size());
    text_.append(text.substr(0, take));
    if (take < text.size()) truncated_ = true;
}

PrintCaptureScope::PrintCaptureScope(PrintCapture& capture) : previous_(t_capture) {
    t_capture = &capture;
}
PrintCaptureScope::~PrintCaptureScope() {
    t_capture = previous_;
}

py::handle task_cancelled_type() {
    return g_cancel_type;
}

} // namespace dz::python

PYBIND11_EMBEDDED_MODULE(dozude_host, m) {
    using dz::python::OutputSink;
    py::class_<OutputSink>(m, "OutputSink")
        .def(py::init([](bool is_err) { return OutputSink{is_err}; }), py::arg("is_err") = false)
        // Through the JSON conversion, so that lone surrogates are replaced instead of failing the print.
        .def("write",
             [](OutputSink& sink, const py::object& text) {
                 dz::Json j = dz::python::from_python(text);
                 sink.write(j.is_string() ? j.get<std::string>() : dz::text_form(j));
                 return py::len(text);
             })
        .def("flush", [](OutputSink&) {})
        .def("isatty", [](OutputSink&) { return false; })
        .def("writable", [](OutputSink&) { return true; })
        .def_property_readonly("encoding", [](OutputSink&) { return "utf-8"; })
        .def_property_readonly("errors", [](OutputSink&) { return "replace"; });

    // Standard input of in-process code is always empty (never the agent's own stdin), and cannot be closed
    // by code such as exit(), which closes sys.stdin on its way out.
    struct EmptyInput {};
    py::class_<EmptyInput>(m, "EmptyInput")
        .def(py::init<>())
        .def("readline", [](EmptyInput&, py::args) { return std::string(); })
        .def("read", [](EmptyInput&, py::args) { return std::string(); })
        .def("readlines", [](EmptyInput&, py::args) { return py::list(); })
        .def("close", [](EmptyInput&) {})
        .def("isatty", [](EmptyInput&) { return false; })
        .def_property_readonly("closed", [](EmptyInput&) { return false; })
        .def_property_readonly("encoding", [](EmptyInput&) { return "utf-8"; });

    if (!dz::python::g_cancel_type)
        dz::python::g_cancel_type =
            PyErr_NewExceptionWithDoc("dozude_host.TaskCancelledError", "The current task was asked to stop.",
                                      PyExc_BaseException, nullptr);
    m.attr("TaskCancelledError") = py::handle(dz::python::g_cancel_type);

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const dz::tasks::TaskCancelledError& e) {
            PyErr_SetString(dz::python::g_cancel_type, e.what());
        }
    });
}
