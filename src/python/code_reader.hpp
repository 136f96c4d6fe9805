#pragma once
// Python code read by the embedded interpreter's `ast` module for the security analysis: the calls and
// references the code makes to the watched modules, with names resolved through imports and aliases
// ("import shutil as s", "from os import remove as r", __import__("shutil"), importlib.import_module,
// getattr(os, "remove"), os.__dict__["remove"], sys.modules["os"]) and literal arguments evaluated.
//
// `watch`: {"modules": [...], "methods": [...]}. The answer:
//   {"parsed": false}                            the code does not parse
//   {"parsed": true, "facts": [fact, ...]}      in source order, where a fact is one of
//     {"name": "os.remove", "call": true, "args": [value...], "kwargs": {"name": value}}
//     {"name": "os.remove", "call": false}       the function used as a value (map(os.remove, ...))
//     {"method": "unlink"}                       a watched method on an object the reader cannot name
//     {"computed": "module"}                     __import__ / import_module of a name computed at run time
//     {"computed": "attribute", "name": "os"}    getattr on a watched module with a computed name
// and a value is {"text": s} (parts computed at run time written as NUL), {"list": [value...], "more":
// bool}, {"words": s} (shlex.split of a text), {"bool": b}, {"none": true}, {"starred": true}, or null
// when it is known only at run time. A "**kwargs" argument appears as the keyword "**".
//
// Nothing when the interpreter is not available (the plugin cannot be loaded).
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace dz::python {

std::optional<Json> read_python_syntax(std::string_view code, const Json& watch);

} // namespace dz::python
