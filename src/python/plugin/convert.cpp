/*
 * Converts values between JSON and Python objects in both directions, with the GIL held by the
 * caller. from_python hands off to a recursive walk that keeps dicts, lists, tuples and scalars as
 * JSON. Every other value, and anything nested past the depth limit, becomes its text. to_python
 * rebuilds null, booleans, numbers, strings, arrays and objects as Python values.
 */
#include "python/plugin/embed.hpp"

#include <Python.h>

namespace py = pybind11;

namespace dz::python {

namespace {

// Past 200 nested levels a value becomes its text, so recursion depth stays bounded.
constexpr int kMaxDepth = 200;

// Both failure paths clear the Python error, so a caller never finds an exception left pending.
std::string text_of(const py::handle& value) {
    PyObject* s = PyObject_Str(value.ptr());
    if (!s) {
        PyErr_Clear();
        return "<unprintable>";
    }
    py::object str = py::reinterpret_steal<py::object>(s);
    // Lone surrogates cannot be UTF-8; replace them rather than fail.
    PyObject* bytes = PyUnicode_AsEncodedString(str.ptr(), "utf-8", "replace");
    if (!bytes) {
        PyErr_Clear();
        return "<unprintable>";
    }
    py::bytes b = py::reinterpret_steal<py::bytes>(bytes);
    return std::string(b);
}

Json convert(const py::handle& v, int depth) {
    if (v.is_none()) return nullptr;
    if (depth > kMaxDepth) return text_of(v);
    PyObject* o = v.ptr();
    // This must come before the integer check: a Python bool is also an int, and True would
    // otherwise become 1.
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && !(n == -1 && PyErr_Occurred())) return n;
        PyErr_Clear();
        // Positive overflow retries as unsigned: 2**64-1 fits, but 2**64 fails and falls through
        // to its digits. Negative overflow goes straight to text.
        if (overflow > 0) {
            unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!PyErr_Occurred()) return u;
            PyErr_Clear();
        }
        return text_of(v); // beyond 64 bits: keep the digits
    }
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyUnicode_Check(o)) return text_of(v);
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        // Invalid UTF-8 bytes become U+FFFD rather than failing the conversion.
        PyObject* s = PyUnicode_FromEncodedObject(o, "utf-8", "replace");
        if (!s) {
            PyErr_Clear();
            return text_of(v);
        }
        return text_of(py::reinterpret_steal<py::object>(s));
    }
    if (PyDict_Check(o)) {
        Json obj = Json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            // Keys become their text, as a JSON encoder with a text fallback would write them.
            std::string key = text_of(item.first);
            // Keys that share a text collapse, and the later value wins: {1: 'a', '1': 'b'} gives
            // {"1": "b"}.
            obj[key] = convert(item.second, depth + 1);
        }
        return obj;
    }
    // A set is not a JSON value: like a JSON encoder with a text fallback, it becomes its text ("{1, 2}").
    if (PyList_Check(o) || PyTuple_Check(o)) {
        Json arr = Json::array();
        for (auto item : py::reinterpret_borrow<py::iterable>(v))
            arr.push_back(convert(item, depth + 1));
        return arr;
    }
    return text_of(v);
}

} // namespace

py::object to_python(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return py::none();
    case Json::value_t::boolean:
        return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
        return py::int_(value.get<long long>());
    case Json::value_t::number_unsigned:
        return py::int_(value.get<unsigned long long>());
    case Json::value_t::number_float:
        return py::float_(value.get<double>());
    case Json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        // Invalid UTF-8 in a JSON string is replaced instead of raising.
        PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
        if (!u) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(u);
    }
    case Json::value_t::array: {
        py::list l;
        for (const auto& item : value)
            l.append(to_python(item));
        return l;
    }
    case Json::value_t::object: {
        py::dict d;
        for (auto it = value.begin(); it != value.end(); ++it)
            d[to_python(Json(it.key()))] = to_python(it.value());
        return d;
    }
    // Any other JSON type, such as binary, becomes None.
    default:
        return py::none();
    }
}

Json from_python(const py::handle& value) {
    return convert(value, 0);
}

} // namespace dz::python
