"""Writes the type stub of a built extension module from the module itself.

    python3 stubgen.py <folder> <module>

imports <module> from <folder> and writes <folder>/<module>-stubs/__init__.pyi, the stub-only
package that type checkers find beside the module (PEP 561; a stub file beside a module that is no
package is not one of its forms): every class, enumeration, exception, method, property and
overload the module has, typed from the signature texts that pybind11 puts at the head of each
docstring, with the rest of each docstring as its body. Nothing is listed by hand, so classes and
methods added to the module appear in the stub as they are built. A type text that is no Python
type (a C++ name of a class not yet registered) becomes Any. NumPy arrays are NDArray[<dtype>] as
results and ArrayLike as arguments (pybind11 converts sequences); an argument of a class that has a
constructor from one tuple also takes a tuple (the module converts such tuples); an overload that a float overload
before it already takes (int arguments, same result) is left out, as type checkers take int for
float and would report it as one that never matches.
"""
import ast
import enum
import importlib
import keyword
import os
import re
import sys
import tempfile

TYPING_NAMES = {"Any", "Callable", "Dict", "FrozenSet", "Iterable", "Iterator", "List", "Optional",
                "Sequence", "Set", "Tuple", "Union"}
BUILTIN_TYPES = {"bool", "bytearray", "bytes", "complex", "dict", "float", "frozenset", "int", "list",
                 "memoryview", "object", "range", "set", "slice", "str", "tuple", "type"}
# pybind11's names of Python objects without a class of their own.
PYBIND11_NAMES = {"function": "Callable", "iterator": "Iterator", "iterable": "Iterable", "sequence": "Sequence"}
SKIPPED_MEMBERS = {"__doc__", "__module__", "__dict__", "__weakref__", "__qualname__", "__hash__"}
MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                  "__builtins__", "__path__"}


def import_quietly(folder, name):
    """Imports the module with its start-up logging on stderr held back (shown if the import fails)."""
    sys.path.insert(0, folder)
    sys.stderr.flush()
    saved = os.dup(2)
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 2)
        try:
            return importlib.import_module(name)
        except BaseException:
            os.dup2(saved, 2)
            log.seek(0)
            sys.stderr.write(log.read().decode(errors="replace"))
            raise
        finally:
            os.dup2(saved, 2)
            os.close(saved)


class Signature:
    def __init__(self, params, returns, doc):
        self.params = params  # (name, annotation or None, has default)
        self.returns = returns
        self.doc = doc


def closing_index(text, start, pairs):
    """The index just past the bracketed group or quoted string that opens at text[start]."""
    stack = []
    i = start
    while i < len(text):
        c = text[i]
        if c in "'\"":
            end = i + 1
            while end < len(text) and text[end] != c:
                end += 2 if text[end] == "\\" else 1
            i = end
        elif c in pairs:
            stack.append(pairs[c])
        elif stack and c == stack[-1]:
            stack.pop()
        if not stack:
            return i + 1
        i += 1
    raise ValueError(f"unbalanced text: {text[start:start + 80]!r}")


def split_top(text, pairs):
    """Splits text at its commas outside brackets and quotes."""
    parts, start, i = [], 0, 0
    while i < len(text):
        c = text[i]
        if c in pairs or c in "'\"":
            i = closing_index(text, i, pairs)
            continue
        if c == ",":
            parts.append(text[start:i])
            start = i + 1
        i += 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


TYPE_PAIRS = {"(": ")", "[": "]", "{": "}"}
# Default values are reprs, which may be written <...>.
VALUE_PAIRS = {"(": ")", "[": "]", "{": "}", "<": ">"}


def parse_params(text):
    params = []
    for part in split_top(text, VALUE_PAIRS):
        name, _, rest = part.partition(":")
        if not rest:
            name, eq, _ = part.partition("=")
            params.append((name.strip(), None, bool(eq)))
            continue
        i = 0
        while i < len(rest):
            if rest[i] in TYPE_PAIRS:
                i = closing_index(rest, i, TYPE_PAIRS)
                continue
            if rest.startswith(" = ", i):
                break
            i += 1
        params.append((name.strip(), rest[:i].strip(), i < len(rest)))
    return params


def parse_signatures(name, doc):
    """The signatures that pybind11 wrote at the head of doc (one per overload), or None."""
    if not doc:
        return None
    head = f"{name}(*args, **kwargs)\nOverloaded function.\n"
    if doc.startswith(head):
        starts = [m for m in re.finditer(rf"^\d+\. (?={re.escape(name)}\()", doc, re.M)]
        bodies = [doc[m.end():(starts[k + 1].start() if k + 1 < len(starts) else len(doc))]
                  for k, m in enumerate(starts)]
        return [parse_one(name, body) for body in bodies] or None
    if doc.startswith(name + "("):
        return [parse_one(name, doc)]
    return None


def parse_one(name, text):
    open_at = len(name)
    close_at = closing_index(text, open_at, VALUE_PAIRS) - 1
    params = parse_params(text[open_at + 1:close_at])
    line_end = text.find("\n", close_at)
    if line_end < 0:
        line_end = len(text)
    tail = text[close_at + 1:line_end].strip()
    returns = tail[2:].strip() if tail.startswith("->") else None
    return Signature(params, returns, text[line_end:].strip("\n"))


class Annotations:
    """Turns pybind11's type texts into annotations of the stub."""

    def __init__(self, module_name, class_names, tuple_classes=frozenset()):
        self.module_name = module_name
        self.class_names = class_names  # qualified names of the module's classes
        self.tuple_classes = tuple_classes  # classes an argument also takes as a tuple
        self.used = set()  # the names the annotations use, for the stub's imports

    def convert(self, text, argument=False):
        if text is None:
            return None
        text = text.replace(self.module_name + ".", "")
        text = self.numpy_arrays(text, argument)
        text = re.sub(r"\b(\w+)\[\]", r"\1", text)  # "ndarray[]": any array type
        try:
            tree = ast.parse(text, mode="eval")
        except SyntaxError:
            self.used.add("Any")
            return "Any"
        return ast.unparse(self.Resolver(self, argument).visit(tree))

    @staticmethod
    def numpy_arrays(text, argument):
        # An argument: ArrayLike. A result: numpy.ndarray[numpy.float64] -> NDArray[numpy.float64],
        # other parameter lists and a bare numpy.ndarray -> NDArray[Any].
        out, i = [], 0
        for m in re.finditer(r"\bnumpy\.ndarray\b(\[)?", text):
            if m.start() < i:
                continue
            end = closing_index(text, m.end() - 1, TYPE_PAIRS) if m.group(1) else m.end()
            inner = text[m.end():end - 1] if m.group(1) else ""
            out.append(text[i:m.start()])
            if argument:
                out.append("ArrayLike")
            else:
                out.append(f"NDArray[{inner}]" if re.fullmatch(r"numpy\.\w+", inner) else "NDArray[Any]")
            i = end
        out.append(text[i:])
        return "".join(out)

    class Resolver(ast.NodeTransformer):
        def __init__(self, owner, argument):
            self.owner = owner
            self.argument = argument

        def dotted(self, node):
            if isinstance(node, ast.Name):
                return node.id
            if isinstance(node, ast.Attribute):
                base = self.dotted(node.value)
                return base and f"{base}.{node.attr}"
            return None

        def known(self, name):
            return (name in TYPING_NAMES or name in BUILTIN_TYPES or name in ("None", "NDArray", "ArrayLike")
                    or name in self.owner.class_names or name.startswith("numpy.") or name == "os.PathLike")

        def resolve(self, node):
            name = self.dotted(node)
            if name in PYBIND11_NAMES:
                name = PYBIND11_NAMES[name]
                node = ast.Name(name)
            elif not self.known(name):
                name = "Any"
                node = ast.Name(name)
            self.owner.used.add(name.split(".")[0])
            if self.argument and name in self.owner.tuple_classes:
                self.owner.used.add("Union")
                return ast.Subscript(ast.Name("Union"), ast.Tuple([node, ast.Name("tuple")]))
            return node

        def visit_Name(self, node):
            return self.resolve(node)

        def visit_Attribute(self, node):
            return self.resolve(node)

        def visit_Constant(self, node):
            if node.value is None:
                return node
            self.owner.used.add("Any")
            return ast.Name("Any")


def docstring(text, indent):
    if not text or not text.strip():
        return None
    text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    lines = text.split("\n")
    body = "\n".join([lines[0]] + [(indent + line) if line.strip() else "" for line in lines[1:]])
    return f'{indent}"""{body}"""'


class Writer:
    def __init__(self, module):
        self.module = module
        self.lines = []
        classes = set()
        self.collect(module, "", classes)
        self.types = Annotations(module.__name__, classes, self.tuple_classes(module, classes))

    @staticmethod
    def tuple_classes(module, classes):
        """The classes with a constructor from one tuple: the module registers pybind11's implicit
        conversion from tuples for each of them, so their arguments take tuples too."""
        found = set()
        for name in classes:
            cls = module
            for part in name.split("."):
                cls = getattr(cls, part)
            init = vars(cls).get("__init__")
            for sig in parse_signatures("__init__", getattr(init, "__doc__", None)) or []:
                if [annotation for _, annotation, _ in sig.params[1:]] == ["tuple"] and not sig.params[1][2]:
                    found.add(name)
        return frozenset(found)

    def collect(self, owner, prefix, names):
        for key, value in vars(owner).items():
            if isinstance(value, type) and getattr(value, "__module__", None) == self.module.__name__:
                qualified = prefix + key
                if qualified not in names:
                    names.add(qualified)
                    self.collect(value, qualified + ".", names)

    def emit(self, text=""):
        self.lines.append(text)

    def function(self, name, func, indent, kind):
        """kind: "method", "static" or "module"."""
        doc = getattr(func, "__doc__", None)
        signatures = parse_signatures(name, doc)
        if signatures is None and name.startswith("__"):
            return  # a slot of the base type (object.__init__ of a class without constructor)
        if signatures is None:
            first = [("self", None, False)] if kind == "method" else []
            signatures = [Signature(first + [("*args", "Any", False), ("**kwargs", "Any", False)], "Any", doc)]
        rendered, kept = [], []
        for sig in signatures:
            text = self.render(name, sig, kind, indent)
            if text in rendered:  # C++ overloads that read the same in Python (ints of several widths)
                continue
            if any(self.takes(earlier, sig) for earlier in kept):
                continue
            rendered.append(text)
            kept.append(sig)
        for text in rendered:
            if kind == "static":
                self.emit(f"{indent}@staticmethod")
            if len(rendered) > 1:
                self.emit(f"{indent}@overload")
            self.emit(text)

    @staticmethod
    def takes(earlier, later):
        """True when the earlier overload takes every call of the later one with the same result:
        the same arguments but for int where the earlier has float."""
        if earlier.returns != later.returns or len(earlier.params) != len(later.params):
            return False
        for (name_a, type_a, default_a), (name_b, type_b, default_b) in zip(earlier.params, later.params):
            if name_a != name_b or default_a != default_b:
                return False
            if type_a != type_b and not (type_a == "float" and type_b == "int"):
                return False
        return True

    def render(self, name, sig, kind, indent):
        params = []
        for k, (pname, annotation, default) in enumerate(sig.params):
            stars = pname[:len(pname) - len(pname.lstrip("*"))]
            bare = pname.lstrip("*")
            if keyword.iskeyword(bare):
                bare += "_"
            if kind == "method" and k == 0 and bare == "self":
                params.append("self")
                continue
            text = stars + bare
            converted = self.types.convert(annotation, argument=True) if annotation else None
            if converted and bare:
                text += f": {converted}"
            if default:
                text += " = ..."
            params.append(text)
        returns = self.types.convert(sig.returns) or self.types.convert("Any")
        body = docstring(sig.doc, indent + "    ")
        head = f"{indent}def {name}({', '.join(params)}) -> {returns}:"
        return f"{head}\n{body}" if body else f"{head} ..."

    def prop(self, name, value, indent):
        returns = None
        getter_doc = getattr(value.fget, "__doc__", None) or ""
        m = re.match(r"\([^)]*\)\s*->\s*(.*)", getter_doc)
        if m:
            returns = self.types.convert(m.group(1).strip())
        returns = returns or self.types.convert("Any")
        self.emit(f"{indent}@property")
        body = docstring(value.__doc__, indent + "    ")
        head = f"{indent}def {name}(self) -> {returns}:"
        self.emit(head if body else head + " ...")
        if body:
            self.emit(body)
        if value.fset is not None:
            self.emit(f"{indent}@{name}.setter")
            self.emit(f"{indent}def {name}(self, value: {returns}) -> None: ...")

    def base_names(self, cls):
        names = []
        for base in cls.__bases__:
            if base.__module__ == self.module.__name__:
                names.append(base.__qualname__)
            elif base.__module__ == "builtins" and base.__name__ != "object":
                names.append(base.__name__)
            elif issubclass(base, enum.Enum):
                names.append(f"enum.{base.__name__}")
        return names

    def klass(self, name, cls, indent):
        bases = self.base_names(cls)
        self.emit(f"{indent}class {name}{'(' + ', '.join(bases) + ')' if bases else ''}:")
        inner = indent + "    "
        start = len(self.lines)
        body = docstring(cls.__doc__, inner) if cls.__doc__ != type.__doc__ else None
        if body:
            self.emit(body)
        if issubclass(cls, enum.Enum):
            for member in cls:
                value = member.value
                self.emit(f"{inner}{member.name} = {value!r}" if isinstance(value, (int, str))
                          else f"{inner}{member.name}: {name}")
        else:
            self.members(cls, inner)
        if len(self.lines) == start:
            self.emit(f"{inner}...")

    def klass_or_alias(self, name, cls, indent):
        if cls.__name__ == name:
            self.klass(name, cls, indent)
        else:  # a second name of a class
            self.emit(f"{indent}{name} = {cls.__qualname__}")

    def members(self, cls, indent):
        for key, value in vars(cls).items():
            if key in SKIPPED_MEMBERS:
                continue
            if isinstance(value, type):
                if value.__module__ == self.module.__name__:
                    self.klass_or_alias(key, value, indent)
            elif isinstance(value, staticmethod):
                self.function(key, value.__func__, indent, "static")
            elif isinstance(value, property):
                self.prop(key, value, indent)
            elif callable(value):
                self.function(key, value, indent, "method")
            elif not key.startswith("_"):
                self.emit(f"{indent}{key}: {self.value_type(value)}")

    def value_type(self, value):
        cls = type(value)
        if cls.__module__ == self.module.__name__:
            return cls.__qualname__
        return self.types.convert(cls.__name__ if cls.__name__ in BUILTIN_TYPES else "Any")

    def write(self):
        m = self.module
        for key, value in vars(m).items():
            if key in MODULE_DUNDERS:
                continue
            if isinstance(value, type):
                if value.__module__ == m.__name__:
                    self.emit()
                    self.klass_or_alias(key, value, "")
            elif callable(value):
                self.emit()
                self.function(key, value, "", "module")
            elif not key.startswith("_") or key.endswith("__"):
                self.emit()
                self.emit(f"{key}: {self.value_type(value)}")
        body = "\n".join(self.lines)
        used = self.types.used
        head = [f"# Type stub of {m.__name__}, generated from the built module by python/stubgen.py."]
        doc = docstring(m.__doc__, "")
        if doc:
            head.append(doc)
        if re.search(r"\(enum\.\w+\):", body):
            head.append("import enum")
        if "os" in used:
            head.append("import os")
        names = sorted((used & TYPING_NAMES) | ({"overload"} if "@overload" in body else set()))
        if names:
            head.append("from typing import " + ", ".join(names))
        arrays = sorted(used & {"ArrayLike", "NDArray"})
        if "numpy" in used or arrays:
            head.append("")
            head.append("import numpy")
        if arrays:
            head.append("from numpy.typing import " + ", ".join(arrays))
        return "\n".join(head) + "\n\n" + body + "\n"


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: stubgen.py <folder> <module>")
    folder, name = argv[1], argv[2]
    text = Writer(import_quietly(folder, name)).write()
    ast.parse(text)  # the stub must be valid Python
    package = os.path.join(folder, name + "-stubs")
    os.makedirs(package, exist_ok=True)
    path = os.path.join(package, "__init__.pyi")
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(partial, path)


if __name__ == "__main__":
    main(sys.argv)
