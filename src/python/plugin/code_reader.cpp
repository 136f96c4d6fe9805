// The reader of python/code_reader.hpp: a small Python module over `ast`, compiled once in the embedded
// interpreter and called with the GIL held for the parse and the walk only.
#include "python/plugin/code_reader.hpp"

#include "python/plugin/embed.hpp"

#include <pybind11/embed.h>

namespace py = pybind11;

namespace dz::python {

namespace {

// The reader walks the parsed tree twice, in the order ast.walk gives, parents before children.
// collect records what each name may hold: import aliases, assigned expressions, and None for
// bindings it cannot see, such as parameters, loop, with and except targets, definitions and
// containers mutated later. report then resolves every call, attribute and loaded name through
// qual into dotted names, turning those whose first part is a watched module into facts. Calls and
// attribute bases mark the nodes beneath them in reported, so os.remove(x) yields one call fact
// and no extra fact for the bare os.remove.
constexpr const char* kReaderSource = R"PY(
import ast as _ast
import re as _re
import shlex as _shlex

# Everything the reader uses is bound here once, so code that later replaces names in the ast module or
# in builtins cannot change what the reader sees.
_compile = compile
_ONLY_AST = _ast.PyCF_ONLY_AST
_walk = _ast.walk
_type = type
_id = id
_len = len
_isinstance = isinstance
_str = str
_quote = _shlex.quote
_N = _ast
_BUILTINS = frozenset(("exec", "eval", "compile", "getattr", "__import__", "vars"))
_IMPORTERS = frozenset(("builtins.__import__", "importlib.import_module", "importlib.__import__"))
_MUTATORS = frozenset(("append", "extend", "insert", "pop", "remove", "clear", "reverse", "sort", "update",
                       "setdefault", "popitem", "__setitem__", "__delitem__", "__iadd__"))
_RUNTIME = "\x00"
_FORMAT_FIELD = _re.compile(r"\{\{|\}\}|\{[^{}]*\}")
_PERCENT_FIELD = _re.compile(r"%%|%(?:\([^)]*\))?[-#0 +]*(?:\*|\d+)?(?:\.(?:\*|\d+))?[hlL]?[diouxXeEfFgGcrsa]")
_IN_PROGRESS = object()


def _text(value):
    if value is not None and "text" in value:
        return value["text"]
    return _RUNTIME


class _Reader:
    def __init__(self, tree, watch):
        self.nodes = list(_walk(tree))  # parents before their children
        self.roots = frozenset(watch.get("modules", ()))
        self.methods = frozenset(watch.get("methods", ()))
        self.imports = {}  # name -> set of qualified names
        self.values = {}  # name -> expressions bound to it (None: something not in sight)
        self.star = []  # modules of "from m import *"
        self.reported = set()  # ids of nodes judged with their parent
        self.names = {}  # memo of qualified names per bound name
        self.facts = []

    # ---- bindings ----
    def bind(self, target, value):
        t = _type(target)
        if t is _N.Name:
            self.values.setdefault(target.id, []).append(value)
        elif t in (_N.Tuple, _N.List):
            if value is not None and _type(value) in (_N.Tuple, _N.List) and _len(value.elts) == _len(target.elts):
                for a, b in zip(target.elts, value.elts):
                    self.bind(a, b)
            else:
                for a in target.elts:
                    self.bind(a, None)
        elif t is _N.Starred:
            self.bind(target.value, None)

    def collect(self):
        for node in self.nodes:
            t = _type(node)
            if t is _N.Import:
                for a in node.names:
                    if a.asname:
                        self.imports.setdefault(a.asname, set()).add(a.name)
                    else:
                        top = a.name.split(".")[0]
                        self.imports.setdefault(top, set()).add(top)
            elif t is _N.ImportFrom:
                if node.level or not node.module:
                    continue  # relative imports name the program's own modules
                for a in node.names:
                    if a.name == "*":
                        self.star.append(node.module)
                    else:
                        self.imports.setdefault(a.asname or a.name, set()).add(node.module + "." + a.name)
            elif t in (_N.Assign, _N.AnnAssign, _N.NamedExpr):
                targets = node.targets if t is _N.Assign else [node.target]
                for target in targets:
                    self.bind(target, node.value)
                # "r = os.remove" is an alias, followed where r is used.
                if node.value is not None and _type(node.value) in (_N.Name, _N.Attribute):
                    self.reported.add(_id(node.value))
            elif t is _N.AugAssign:
                self.bind(node.target, None)
            elif t in (_N.For, _N.AsyncFor, _N.comprehension):
                self.bind(node.target, None)
            elif t in (_N.With, _N.AsyncWith):
                for item in node.items:
                    if item.optional_vars is not None:
                        self.bind(item.optional_vars, None)
            elif t in (_N.FunctionDef, _N.AsyncFunctionDef, _N.ClassDef):
                self.values.setdefault(node.name, []).append(None)
            elif t is _N.arg:
                self.values.setdefault(node.arg, []).append(None)
            elif t is _N.ExceptHandler and node.name:
                self.values.setdefault(node.name, []).append(None)
            # A container changed after its binding no longer holds the value written there.
            elif t is _N.Call and _type(node.func) is _N.Attribute and _type(node.func.value) is _N.Name \
                    and node.func.attr in _MUTATORS:
                self.values.setdefault(node.func.value.id, []).append(None)
            elif t is _N.Subscript and _type(node.ctx) is not _N.Load and _type(node.value) is _N.Name:
                self.values.setdefault(node.value.id, []).append(None)

    # ---- names ----
    def qual(self, node, depth=0):
        """The qualified names an expression may stand for ("os.remove")."""
        if node is None or depth > 40:
            return set()
        t = _type(node)
        if t is _N.Name:
            return self.name(node.id, depth)
        if t is _N.Attribute:
            return {q + "." + node.attr for q in self.qual(node.value, depth + 1)}
        if t is _N.Call:
            f = self.qual(node.func, depth + 1)
            if f & _IMPORTERS:
                module = self.literal(self.argument(node, 0, "name"))
                if module is None:
                    return set()
                return {module, module.split(".")[0]}
            if "builtins.getattr" in f and _len(node.args) >= 2:
                attr = self.literal(node.args[1])
                if attr is not None:
                    return {q + "." + attr for q in self.qual(node.args[0], depth + 1)}
            return set()
        if t is _N.Subscript:
            key = self.literal(node.slice)
            if key is None:
                return set()
            v = node.value
            if _type(v) is _N.Attribute and v.attr == "__dict__":
                return {q + "." + key for q in self.qual(v.value, depth + 1)}
            if _type(v) is _N.Call and v.args and "builtins.vars" in self.qual(v.func, depth + 1):
                return {q + "." + key for q in self.qual(v.args[0], depth + 1)}
            if "sys.modules" in self.qual(v, depth + 1):
                return {key}
            return set()
        return set()

    def name(self, name, depth):
        known = self.names.get(name)
        if known is _IN_PROGRESS:
            return set(self.imports.get(name, ()))
        if known is not None:
            return known
        self.names[name] = _IN_PROGRESS
        out = set(self.imports.get(name, ()))
        for value in self.values.get(name, ()):
            if value is not None:
                out |= self.qual(value, depth + 1)
        if name not in self.imports and name not in self.values:
            if name in _BUILTINS:
                out.add("builtins." + name)
            for module in self.star:
                out.add(module + "." + name)
        self.names[name] = out
        return out

    def watched(self, names):
        return sorted(q for q in names if "." in q and q.split(".")[0] in self.roots)

    # ---- values ----
    @staticmethod
    def argument(call, index, keyword):
        if _len(call.args) > index and _type(call.args[index]) is not _N.Starred:
            return call.args[index]
        for k in call.keywords:
            if k.arg == keyword:
                return k.value
        return None

    def literal(self, node):
        value = self.value(node)
        if value is None or "text" not in value or _RUNTIME in value["text"]:
            return None
        return value["text"]

    def value(self, node, depth=0):
        """The value of an expression as far as it is written in the code."""
        if node is None or depth > 40:
            return None
        t = _type(node)
        if t is _N.Constant:
            v = node.value
            if v is True or v is False:
                return {"bool": v}
            if v is None:
                return {"none": True}
            if _isinstance(v, _str):
                return {"text": v}
            if _isinstance(v, bytes):
                return {"text": v.decode("latin-1")}
            if _isinstance(v, (int, float)):
                return {"text": _str(v)}
            return None
        if t is _N.JoinedStr:
            parts = []
            for part in node.values:
                if _type(part) is _N.Constant:
                    parts.append(_str(part.value))
                    continue
                inner = None
                if part.conversion == -1 and part.format_spec is None:
                    inner = self.value(part.value, depth + 1)
                parts.append(_text(inner))
            return {"text": "".join(parts)}
        if t is _N.BinOp:
            left = self.value(node.left, depth + 1)
            if _type(node.op) is _N.Add:
                right = self.value(node.right, depth + 1)
                if left and right and "list" in left and "list" in right:
                    return {"list": left["list"] + right["list"], "more": left["more"] or right["more"]}
                if (left and "text" in left) or (right and "text" in right):
                    return {"text": _text(left) + _text(right)}
                return None
            if _type(node.op) is _N.Mod and left and "text" in left:
                return {"text": _PERCENT_FIELD.sub(lambda m: "%" if m.group(0) == "%%" else _RUNTIME, left["text"])}
            return None
        if t in (_N.List, _N.Tuple):
            items, more = [], False
            for e in node.elts:
                if _type(e) is _N.Starred:
                    more = True
                else:
                    items.append(self.value(e, depth + 1))
            return {"list": items, "more": more}
        if t is _N.Name:
            bound = self.values.get(node.id, ())
            if node.id in self.imports or _len(bound) != 1 or bound[0] is None:
                return None
            return self.value(bound[0], depth + 1)
        if t is _N.Call:
            return self.call_value(node, depth)
        if t is _N.Attribute and "sys.executable" in self.qual(node, depth + 1):
            return {"text": "python3"}  # the interpreter itself
        return None

    def call_value(self, node, depth):
        f = node.func
        if _type(f) is _N.Attribute:
            base = self.value(f.value, depth + 1)
            if base is not None and "text" in base:
                text = base["text"]
                if f.attr == "format":
                    return {"text": _FORMAT_FIELD.sub(
                        lambda m: m.group(0)[0] if m.group(0) in ("{{", "}}") else _RUNTIME, text)}
                if f.attr == "join" and _len(node.args) == 1:
                    items = self.value(node.args[0], depth + 1)
                    if items and "list" in items and not items["more"]:
                        return {"text": text.join(_text(i) for i in items["list"])}
                    return {"text": _RUNTIME}
                if f.attr == "split" and not node.args and not node.keywords:
                    return {"list": [{"text": w} for w in text.split()], "more": False}
                if f.attr in ("encode", "decode", "strip", "lstrip", "rstrip") and not node.args:
                    return {"text": text.strip() if f.attr == "strip" else text}
        names = self.qual(f, depth + 1)
        first = self.argument(node, 0, "s")
        if "shlex.split" in names:
            return {"words": _text(self.value(first, depth + 1))}
        if "shlex.quote" in names:
            v = self.literal(first)
            return {"text": _RUNTIME if v is None else _quote(v)}
        if "shlex.join" in names:
            items = self.value(first, depth + 1)
            if items and "list" in items and not items["more"]:
                quoted = []
                for i in items["list"]:
                    t = _text(i)
                    quoted.append(_RUNTIME if _RUNTIME in t else _quote(t))
                return {"text": " ".join(quoted)}
            return {"text": _RUNTIME}
        if "builtins.compile" in names:
            return self.value(self.argument(node, 0, "source"), depth + 1)
        if names & {"os.path.join", "posixpath.join"}:
            return {"text": "/".join(_text(self.value(a, depth + 1)) for a in node.args)}
        return None

    def encoded(self, node):
        if _type(node) is _N.Starred:
            return {"starred": True}
        return self.value(node)

    # ---- facts ----
    def report(self):
        for node in self.nodes:
            t = _type(node)
            if t is _N.Call:
                self.reported.add(_id(node.func))
                self.call(node)
            elif t is _N.Attribute:
                self.reported.add(_id(node.value))
                if _id(node) not in self.reported:
                    self.reference(node)
            elif t is _N.Name and _type(node.ctx) is _N.Load and _id(node) not in self.reported:
                self.reference(node)

    def call(self, node):
        names = self.qual(node.func)
        watched = self.watched(names)
        if watched:
            args = [self.encoded(a) for a in node.args]
            kwargs = {}
            for k in node.keywords:
                kwargs[k.arg if k.arg is not None else "**"] = self.value(k.value)
            for q in watched:
                self.facts.append({"name": q, "call": True, "args": args, "kwargs": kwargs})
        elif _type(node.func) is _N.Attribute and node.func.attr in self.methods:
            self.facts.append({"method": node.func.attr})
        if names & _IMPORTERS and self.literal(self.argument(node, 0, "name")) is None:
            self.facts.append({"computed": "module"})
        if "builtins.getattr" in names and _len(node.args) >= 2 and self.literal(node.args[1]) is None:
            for q in self.qual(node.args[0]):
                if q.split(".")[0] in self.roots:
                    self.facts.append({"computed": "attribute", "name": q})

    def reference(self, node):
        watched = self.watched(self.qual(node))
        for q in watched:
            self.facts.append({"name": q, "call": False})
        if not watched and _type(node) is _N.Attribute and node.attr in self.methods:
            self.facts.append({"method": node.attr})


def read(code, watch):
    try:
        tree = _compile(code, "<analysis>", "exec", _ONLY_AST)
    except (SyntaxError, ValueError, RecursionError, MemoryError, OverflowError):
        return {"parsed": False}
    reader = _Reader(tree, watch)
    try:
        reader.collect()
        reader.report()
    except RecursionError:
        return {"parsed": False}
    return {"parsed": True, "facts": reader.facts}
)PY";

// The module's read function, created on first use and kept for the life of the interpreter (never
// released, like every object the host keeps). Only touched with the GIL held.
PyObject* g_read = nullptr;

// Callers must hold the GIL. Each call returns a new reference to the kept read function, which
// lives as long as the interpreter.
py::object reader() {
    if (!g_read) {
        // A fresh dict serves as the reader's globals, so its private names stay out of __main__.
        py::module_ builtins = py::module_::import("builtins");
        py::dict ns;
        // A copy of the built-ins: code that replaces one later does not reach the reader.
        ns["__builtins__"] = py::dict(builtins.attr("__dict__"));
        // Gives the namespace its own module name, which the class in the source takes as its
        // __module__.
        ns["__name__"] = "dozude_code_reader";
        // Runs the source: it imports ast, re and shlex and, at this moment, binds compile, type,
        // id, len, isinstance, str, ast.walk and shlex.quote to private names taken from the
        // copied built-ins, so later rebinding by in-process code does not change the reader. The
        // two format-field patterns are compiled here once: "{}/{{x}}".format(a) reads as a NUL
        // followed by "/{x}", and "rm %s" % x as "rm " followed by a NUL.
        py::exec(kReaderSource, ns);
        // Checked again in case another thread stored the function while this one ran the source,
        // since running Python code lets other threads take the GIL between instructions; the
        // first stored function is kept. release() gives up the py::object's ownership so that
        // reference is never dropped.
        if (!g_read) g_read = py::object(ns["read"]).release().ptr();
    }
    // Borrow and increment: the returned object holds its own count, and g_read keeps the one
    // taken when it was stored.
    return py::reinterpret_borrow<py::object>(g_read);
}

} // namespace

// Answers the JSON of python/code_reader.hpp, or null when the reader fails. A worked value: after
// "import subprocess", with "subprocess" watched, the call subprocess.run(["rm", f"-rf {p}"]) with
// p bound nowhere in sight gives a fact whose first argument is {"list": [{"text": "rm"}, {"text":
// "-rf " followed by a NUL}], "more": false}; the f-string part becomes NUL because p has no
// single written value.
Json read_python_syntax_here(std::string_view code, const Json& watch) {
    // Comes before the GIL is taken below, so the interpreter this call prepares is in place when
    // gil_scoped_acquire runs.
    ensure_interpreter_here();
    // Held until return, on the exception paths too; the GIL covers only the conversions, the
    // parse and the walk.
    py::gil_scoped_acquire gil;
    // read itself answers {"parsed": false} when compile raises SyntaxError, ValueError,
    // RecursionError, MemoryError or OverflowError, or when the walk hits RecursionError, so those
    // never reach the handlers below. qual and value also stop past depth 40, where an expression
    // gets no name and no value.
    try {
        // The code becomes a Python str and watch a Python object; read only compiles the code to
        // an AST and never runs it. Example: with watch {"modules": ["os"]}, the code "from os
        // import remove as r" then "r('/tmp/x')" binds r to os.remove, so the call gives {"name":
        // "os.remove", "call": true, "args": [{"text": "/tmp/x"}], "kwargs": {}}. The call marks
        // its func node as reported, so the name r is not reported again as a reference.
        return from_python(reader()(to_python(Json(std::string(code))), to_python(watch)));
    } catch (py::error_already_set&) {
        // Other Python exceptions end here as null, for example when watch arrives as a list,
        // which has no .get method.
        return nullptr;
    } catch (const std::exception&) {
        // Any std::exception from the call or the conversions also answers null rather than
        // leaving this function.
        return nullptr;
    }
}

} // namespace dz::python
