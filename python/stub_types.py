"""Reads the types of the _orv extension's arguments and results from its
C++ sources, for gen_stubs.py.

Every callable of the module is a declaration (FunctionDecl, MethodDecl,
ExclusiveMethodDecl, StaticMethodDecl, ConstructorDecl, GetterDecl) naming its
body; the body converts argument i with `args.get<T>(i)`, `args.get_or<T>(i,
...)` or `args.borrow(i, some_class)`, directly or in a helper it hands its
Args to. Those conversions say exactly what each argument accepts, so the
stub's type of a parameter is the Python type of the C++ type converted.
An argument whose object is inspected by hand is followed into what reads
it: a helper given the object (an instance borrowed of one of the module's
classes, a converter, a dict's own calls, a comparison with None, a sequence
checked and read item by item), and a conversion whose value is dropped
checks it as that type. A template named with its arguments is read with
them. Results are read from the body's return statements where they say
their type plainly (None, a bool, a text, bytes, an instance of one of the
module's classes, a helper whose own returns say it, a call whose every
declaration in the library's headers returns one value type, the value of a
result declared with its type), else from the docstring's "Returns:" line
where it names one of the module's classes. Whatever is read some other way
stays Any, which accepts all the face accepts.
"""

import os
import re

# C++ argument types and what their conversion accepts.
_SCALARS = {
    "bool": "bool",
    "double": "float",
    "float": "float",
    "std::string": "str",
    "std::string_view": "str",
    "string": "str",
    "string_view": "str",
    "Bytes": "bytes",
    "py::Bytes": "bytes",
    "FsPath": "str | os.PathLike[str]",
    "py::FsPath": "str | os.PathLike[str]",
    "PathText": "str",
    "py::PathText": "str",
    "Dict": "dict[Any, Any]",
    "py::Dict": "dict[Any, Any]",
    "List": "list[Any]",
    "py::List": "list[Any]",
    "Object": "Any",
    "py::Object": "Any",
    "Ref": "Any",
    "py::Ref": "Any",
    "Strings": "Sequence[str]",
}
_INTS = re.compile(r"^(std::)?u?int(8|16|32|64)_t$|^(std::)?size_t$")
# A byte vector takes bytes, a bytearray or a sequence of ints.
_BYTE_VECTOR = "bytes | bytearray | Sequence[SupportsIndex]"

# Converters of the face that take the argument object itself, and what
# each accepts; an argument handed to any other code is Any.
_RAW_CONVERTERS = {
    "extract_cap_id": "str | CapabilityId",
    "to_byte_vec": _BYTE_VECTOR,
    "to_f64": "float",
    "to_u64": "SupportsIndex",
    "to_i64": "SupportsIndex",
    "to_str_view": "str",
    "to_bytes": "bytes",
    "to_bool": "bool",
}

_DECL = re.compile(
    r"\b(?:const\s+)?(?:py::)?(FunctionDecl|MethodDecl|ExclusiveMethodDecl|StaticMethodDecl|ConstructorDecl|GetterDecl)"
    r"(?:<[^{;]*?>)?\s+(k\w*)\s*\{")
_CLASS = re.compile(r"\bClass<[^;{]*?>\s+(\w+)\s*\(\s*\{\s*\.name\s*=\s*\"(?:orv\.)?_orv\.(\w+)\"")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
_FUNC_HEAD = re.compile(r"^(?:static\s+|inline\s+|ORV_PY_API\s+)*([\w:<>,\s\*&]+?)\b(\w+)\s*\(([^;{}]*)\)\s*(?:const\s*)?(?:noexcept\s*)?\{",
                        re.M)


_ESCAPES = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": "\0"}


def _unescape(s):
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), s)


def cpp_to_python(t):
    """The Python type a conversion to C++ type `t` accepts, or None when the
    sources do not say."""
    t = t.strip()
    if t.startswith("const "):
        t = t[6:].strip()
    m = re.fullmatch(r"std::optional<(.*)>", t)
    if m:
        inner = cpp_to_python(m.group(1))
        return None if inner is None else (inner if inner == "Any" else f"{inner} | None")
    m = re.fullmatch(r"std::vector<(.*)>", t)
    if m:
        inner = m.group(1).strip()
        if re.fullmatch(r"(std::)?uint8_t", inner):
            return _BYTE_VECTOR
        inner_t = cpp_to_python(inner)
        if inner_t is None:
            return None
        if "|" in inner_t:
            inner_t = f"{inner_t}"
        return f"Sequence[{inner_t}]"
    if _INTS.match(t):
        return "SupportsIndex"
    return _SCALARS.get(t)


def _matching(text, start, open_ch, close_ch):
    """Index just past the bracket closing the one at `start`, skipping
    string and character literals and comments."""
    depth = 0
    i = start
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            continue
        if c == "/" and i + 1 < n and text[i + 1] == "/":
            i = text.find("\n", i)
            if i < 0:
                return n
            continue
        if c == "/" and i + 1 < n and text[i + 1] == "*":
            i = text.find("*/", i) + 2
            continue
        if c == open_ch:
            depth += 1
        elif c == close_ch:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def _strip_comments(text):
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == '"' or c == "'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i)
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


_DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)$", re.M)


def _expand_macros(text):
    """The text with the file's own function-like macros expanded (those
    that declare callables or their bodies); a macro that pastes or
    stringifies is left alone."""
    macros = {}
    for m in _DEFINE.finditer(text):
        body = m.group(3).replace("\\\n", " ")
        if "#" in body:
            continue
        macros[m.group(1)] = ([p.strip() for p in m.group(2).split(",") if p.strip()], body)
    if not macros:
        return text
    text = _DEFINE.sub("", text)
    call = re.compile(r"\b(" + "|".join(map(re.escape, macros)) + r")\s*\(")
    out, pos = [], 0
    for m in call.finditer(text):
        if m.start() < pos:
            continue
        params, body = macros[m.group(1)]
        end = _matching(text, m.end() - 1, "(", ")")
        args = Sources._split_fields(text[m.end():end - 1])
        if len(args) != len(params):
            continue
        values = dict(zip(params, (a.strip() for a in args)))
        expanded = re.sub(r"\b\w+\b", lambda t: values.get(t.group(0), t.group(0)), body)
        out.append(text[pos:m.start()])
        # On a line of its own, so that a function it defines starts a line.
        out.append("\n" + expanded + "\n")
        pos = end
    out.append(text[pos:])
    return "".join(out)


class _Function:
    def __init__(self, name, path, ret, params, body):
        self.name = name
        self.path = path
        self.ret = ret
        self.body = body
        m = re.search(r"\bArgs\s*&\s*(\w*)", params)
        # An unnamed Args: the body reads no argument.
        self.args_name = (m.group(1) or "") if m else None
        self.params = params


class Sources:
    def __init__(self, src_dir):
        self.functions = {}  # name -> [_Function]
        self.classes = {}  # (path, var) -> python name; ("", var) -> set of names
        self.decls = []  # (kind, path, fields, variable)
        self.why = []  # (function, what left its arguments unread), for debugging
        self._bound = {}
        self._src_dir = src_dir
        self._library = None  # name -> C++ result types in the library's headers
        self.texts = {}  # path -> text without comments
        self.constants = {}  # path -> {name: int}, the enumerators and constants naming an argument's index
        for root, _, files in os.walk(src_dir):
            if os.path.basename(root) == "testext":
                continue
            for f in sorted(files):
                if f.endswith((".cpp", ".h")):
                    path = os.path.join(root, f)
                    with open(path, encoding="utf-8") as fh:
                        self._read(path, _strip_comments(fh.read()))

    def _read(self, path, text):
        text = _expand_macros(text)
        self.texts[path] = text
        consts = self.constants.setdefault(path, {})
        for m in re.finditer(r"\benum\s+(?:class\s+)?\w*\s*(?::\s*[\w:]+\s*)?\{([^}]*)\}", text):
            n = 0
            for item in m.group(1).split(","):
                im = re.fullmatch(r"\s*(\w+)\s*(?:=\s*(\d+)\s*)?", item)
                if not im:
                    break
                if im.group(2):
                    n = int(im.group(2))
                consts[im.group(1)] = n
                n += 1
        for m in re.finditer(r"\bconstexpr\s+(?:std::)?(?:size_t|int|unsigned)\s+(\w+)\s*=\s*(\d+)\s*;", text):
            consts[m.group(1)] = int(m.group(2))
        for m in _CLASS.finditer(text):
            self.classes[(path, m.group(1))] = m.group(2)
            self.classes.setdefault(("", m.group(1)), set()).add(m.group(2))
        for m in _FUNC_HEAD.finditer(text):
            ret, name, params = m.group(1), m.group(2), m.group(3)
            if name in ("if", "for", "while", "switch", "return", "catch"):
                continue
            # A call followed by a lambda's body (`return helper(a, "x", [&] {`)
            # is no definition.
            if re.search(r"\b(return|else|throw|co_return)\s*$", ret) or '"' in params:
                continue
            end = _matching(text, m.end() - 1, "{", "}")
            self.functions.setdefault(name, []).append(_Function(name, path, ret.strip(), params, text[m.end():end - 1]))
            # A class made by an accessor function: `&accessor()` names it.
            inner = _CLASS.search(text, m.end(), end)
            if inner:
                self.classes[(path, name)] = inner.group(2)
                self.classes.setdefault(("", name), set()).add(inner.group(2))
        for m in _DECL.finditer(text):
            end = _matching(text, m.end() - 1, "{", "}")
            self.decls.append((m.group(1), path, text[m.end():end - 1], m.group(2)))
        # Declarations through a file's own alias (`using M = MethodDecl<V>;`).
        for alias in re.finditer(r"\busing\s+(\w+)\s*=\s*(?:py::)?(FunctionDecl|MethodDecl|ExclusiveMethodDecl|"
                                 r"StaticMethodDecl|ConstructorDecl|GetterDecl)\b[^;]*;", text):
            for m in re.finditer(r"\b(?:const\s+)?" + alias.group(1) + r"\s+(k\w*)\s*\{", text):
                end = _matching(text, m.end() - 1, "{", "}")
                self.decls.append((alias.group(2), path, text[m.end():end - 1], m.group(1)))

    def class_name(self, path, var):
        if (path, var) in self.classes:
            return self.classes[(path, var)]
        names = self.classes.get(("", var), set())
        return next(iter(names)) if len(names) == 1 else None

    def function(self, path, name):
        cands = self.functions.get(name, [])
        same = [f for f in cands if f.path == path]
        if len(same) == 1:
            return same[0]
        if len(cands) == 1:
            return cands[0]
        return None

    # Arguments ---------------------------------------------------------

    def argument_types(self, fn, seen=None, bound=None):
        """({index: set of python types}, whether every read was understood);
        an index read by hand maps to {None}. `bound` gives the values of
        the function's own index parameters in this call."""
        seen = set() if seen is None else seen
        bound = bound or {}
        key = (id(fn), tuple(sorted(bound.items())))
        if fn is None or fn.args_name is None or key in seen:
            return {}, False
        seen.add(key)
        self._bound = bound
        if not fn.args_name:
            return {}, True
        a = re.escape(fn.args_name)
        out = {}
        complete = True
        # Counters stepped through the arguments (`size_t i = 0;` then
        # `a.get<T>(i++)`), followed in the order of the body; a step under
        # an `if` on one of the function's bool parameters is taken when the
        # call binds that parameter.
        # A counter may start at one of the function's own index parameters.
        counters = {}
        for c in re.finditer(r"\b(?:std::)?size_t\s+(\w+)\s*=\s*(\w+)\s*;", fn.body):
            first = self._index(fn, c.group(2), bound)
            if first is not None:
                counters[c.group(1)] = first
        # A range over literal indices (`for (size_t i : {size_t{1}, size_t{2}})`).
        loops = {}
        for lm in re.finditer(r"\bfor\s*\(\s*(?:const\s+)?(?:std::)?size_t\s+(\w+)\s*:\s*\{(.*?)\}\s*\)", fn.body):
            items = [re.fullmatch(r"\s*(?:(?:std::)?size_t\s*\{\s*(\d+)\s*\}|(\d+))\s*", f)
                     for f in self._split_fields(lm.group(2))]
            if items and all(items):
                loops[lm.group(1)] = [int(i.group(1) or i.group(2)) for i in items]
        checked = {}
        for m in re.finditer(rf"\b{a}\s*\.\s*(get|get_or)\s*<", fn.body):
            lt = m.end() - 1
            close = _matching(fn.body, lt, "<", ">")
            cpp = fn.body[lt + 1:close - 1]
            rest = re.match(r"\s*\(\s*(\w+(?:\s*\+\s*\d+)?)(\+\+)?\s*[,)]", fn.body[close:])
            if rest and rest.group(1) in counters:
                index = counters[rest.group(1)]
                if rest.group(2):
                    start = max(fn.body.rfind(";", 0, m.start()), fn.body.rfind("{", 0, m.start()),
                                fn.body.rfind("}", 0, m.start()))
                    cond = re.match(r"\s*if\s*\(\s*(!?)\s*(\w+)\s*\)", fn.body[start + 1:m.start()])
                    # Read in an if's own condition (`if (auto v = a.get<T>(i++))`): always.
                    in_test = re.fullmatch(r"\s*if\s*\(\s*(?:const\s+)?[\w:<>]+\s*&?\s*\w+\s*=\s*",
                                           fn.body[start + 1:m.start()])
                    if in_test:
                        pass
                    elif cond:
                        flag = self._bound.get("bool:" + cond.group(2))
                        if flag is None:
                            self.why.append((fn.name, "counter under if"))
                            complete = False
                            continue
                        if flag == bool(cond.group(1)):
                            continue  # the step this call does not take
                    elif re.search(r"\b(if|for|while|\?)\b", fn.body[start + 1:m.start()]):
                        complete = False
                        continue
                    counters[rest.group(1)] += 1
                out.setdefault(index, set()).add(cpp_to_python(cpp))
                continue
            if rest and not rest.group(2) and rest.group(1) in loops:
                indices = loops[rest.group(1)]
            else:
                index = self._index(fn, rest.group(1)) if rest and not rest.group(2) else None
                if index is None:
                    self.why.append((fn.name, "index"))
                    complete = False
                    continue
                indices = [index]
            # A conversion whose value is thrown away, on every path, only
            # checks the argument: whatever else reads it, it is that type.
            start = max(fn.body.rfind(";", 0, m.start()), fn.body.rfind("{", 0, m.start()),
                        fn.body.rfind("}", 0, m.start()))
            checks = re.fullmatch(r"\s*\(\s*void\s*\)\s*", fn.body[start + 1:m.start()])
            for index in indices:
                out.setdefault(index, set()).add(cpp_to_python(cpp))
                if checks and cpp_to_python(cpp) is not None and not self._conditional(fn.body, start):
                    checked[index] = cpp_to_python(cpp)
        for m in re.finditer(rf"\b{a}\s*\.\s*borrow\s*\(\s*(\w+)\s*,\s*&?\s*(?:\w+::)*(\w+)\s*(\(\s*\))?\s*\)", fn.body):
            index = self._index(fn, m.group(1))
            if index is None:
                complete = False
                continue
            out.setdefault(index, set()).add(self.class_name(fn.path, m.group(2)))
        for m in re.finditer(rf"\b{a}\s*\.\s*raw\s*\(\s*(\w+)\s*\)", fn.body):
            index = self._index(fn, m.group(1))
            if index is None:
                complete = False
                continue
            out.setdefault(index, set()).add(self._raw_use(fn, fn.body, m.start(), m.end(), set()))
        for m in re.finditer(rf"\b{a}\s*\.\s*(raw|borrow)\s*\(\s*(?!\w+\s*[,)])", fn.body):
            complete = False
        # The Args handed on whole to a helper (a word inside a text, such
        # as a message's "a", is no mention).
        code = _blank_literals(fn.body)
        for m in re.finditer(rf"(?<![\w.]){a}\b(?!\s*[.(\[])", code):
            call = self._enclosing_call(code, m.start())
            callee, call_args = call if call else (None, None)
            if callee is None:
                self.why.append((fn.name, "no-callee " + fn.body[max(0, m.start() - 30):m.start() + 10]))
                complete = False
                continue
            callee_fn = self.function(fn.path, callee)
            sub_bound = {}
            if callee_fn is not None:
                # Literal indices handed with the Args bind the callee's own
                # index parameters.
                names = [re.search(r"(\w+)\s*(?:=[^,]*)?$", p.strip()) for p in self._split_fields(callee_fn.params)]
                for pname, arg in zip(names, call_args):
                    arg = arg.strip()
                    if not pname:
                        continue
                    if arg in ("true", "false"):
                        sub_bound["bool:" + pname.group(1)] = arg == "true"
                        continue
                    if "bool:" + arg in bound:
                        sub_bound["bool:" + pname.group(1)] = bound["bool:" + arg]
                        continue
                    index = self._index(fn, arg, bound)
                    if index is not None:
                        sub_bound[pname.group(1)] = index
            sub, sub_complete = self.argument_types(callee_fn, seen, sub_bound)
            self._bound = bound
            if callee not in self.functions or self.function(fn.path, callee) is None:
                self.why.append((fn.name, "callee " + callee))
                complete = False
            complete = complete and sub_complete
            for k, v in sub.items():
                out.setdefault(k, set()).update(v)
        for index, t in checked.items():
            out[index] = {t}
        return out, complete

    @staticmethod
    def _conditional(body, start):
        """Whether the statement starting after body[start] runs only on
        some paths: it is the branch of an if, else or loop test, or follows
        a return or throw that may leave first."""
        head = body[:start + 1]
        if re.search(r"\b(?:if|while|switch)\s*\([^;{}]*\)\s*\{?\s*$|\belse\s*\{?\s*$|\?[^;]*$", head):
            return True
        return bool(re.search(r"\b(?:return|throw|break|continue)\b", body[:start]))

    def _raw_use(self, fn, body, start, end, seen):
        """What the object at body[start:end] (an argument's object, or a
        PyObject* naming one) may be, from the one use it stands in: handed
        whole to a converter or to a helper of the sources, or compared with
        None; None when the use says nothing."""
        after = body[end:]
        if re.match(r"\s*[!=]=\s*Py_None\b", after):
            return "None"
        local = re.search(r"\bPyObject\s*\*\s*(\w+)\s*=\s*$", body[:start])
        if local and re.match(r"\s*;", after):
            return self._object_type(fn, local.group(1), body[end:], seen)
        conv = re.search(r"\b(\w+)\s*\(\s*$", body[:start])
        if not conv:
            return None
        if conv.group(1) in _RAW_CONVERTERS:
            return _RAW_CONVERTERS[conv.group(1)] if re.match(r"\s*\)", after) else None
        if not re.match(r"\s*[,)]", after):
            return None
        # The first argument of a helper: what the helper does with it.
        helper = self.function(fn.path, conv.group(1))
        if helper is None:
            return None
        first = self._split_fields(helper.params)
        pm = re.fullmatch(r"\s*PyObject\s*\*\s*(\w+)\s*", first[0]) if first else None
        if not pm or (id(helper), pm.group(1)) in seen:
            return None
        seen = seen | {(id(helper), pm.group(1))}
        return self._object_type(helper, pm.group(1), helper.body, seen)

    def _object_type(self, fn, name, body, seen):
        """What a PyObject* `name` may be, from every use of it in `body`:
        an instance borrowed of one of the module's classes, a converter,
        a dict's own calls, a comparison with None or nullptr; None when any
        use is another."""
        code = _blank_literals(body)
        types = set()
        checked_sequence = False
        items = set()
        for m in re.finditer(rf"(?<![\w.>]){re.escape(name)}\b", code):
            after = code[m.end():]
            before = code[:m.start()]
            # A sequence (a text refused), read item by item.
            if re.search(r"\bcheck_sequence\s*\(\s*$", before) and re.match(r"\s*\)", after):
                checked_sequence = True
                continue
            if re.search(r"\blength_hint\s*\(\s*$", before) and re.match(r"\s*\)", after):
                continue
            each = re.match(r"\s*,\s*\[[^\]]*\]\s*\(\s*PyObject\s*\*\s*(\w+)\s*\)\s*\{", after)
            if re.search(r"\bfor_each_item\s*\(\s*$", before) and each:
                lambda_end = _matching(after, each.end() - 1, "{", "}")
                t = self._object_type(fn, each.group(1), after[each.end():lambda_end - 1], seen)
                if t is None:
                    return None
                items.add(t)
                continue
            if re.match(r"\s*[!=]=\s*nullptr\b", after) or re.search(r"(?:!=|==)\s*$", code[:m.start()]) and \
                    re.search(r"\bnullptr\s*(?:!=|==)\s*$", code[:m.start()]):
                continue
            if re.match(r"\s*=[^=]", after):
                return None  # assigned again: another object
            cls = re.search(r"(?:\w+::)*(\w+)\s*(?:\(\s*\))?\s*(?:\.|->)\s*(?:borrow|borrow_mut|peek)\s*\(\s*$",
                            code[:m.start()])
            if cls and re.match(r"\s*\)", after):
                t = self.class_name(fn.path, cls.group(1))
                if t is None:
                    return None
                types.add(t)
                continue
            if re.search(r"\b(?:PyDict_Check|PyDict_CheckExact|PyDict_Size)\s*\(\s*$", code[:m.start()]) or \
                    re.search(r"\bPyDict_(?:Next|GetItemString|GetItem|GetItemWithError)\s*\(\s*$",
                              code[:m.start()]):
                types.add("dict[Any, Any]")
                continue
            t = self._raw_use(fn, code, m.start(), m.end(), seen)
            if t is None:
                return None
            types.add(t)
        if items:
            if not checked_sequence:
                return None
            types.add(f"Sequence[{_union(items)}]")
        return _union(types) if types else None

    def _index(self, fn, token, bound=None):
        if token.isdigit():
            return int(token)
        # An offset from a bound index parameter (`at + 2`).
        om = re.fullmatch(r"(\w+)\s*\+\s*(\d+)", token)
        if om:
            base = self._index(fn, om.group(1), bound)
            return None if base is None else base + int(om.group(2))
        bound = self._bound if bound is None else bound
        if token in bound:
            return bound[token]
        return self.constants.get(fn.path, {}).get(token)

    @staticmethod
    def _enclosing_call(body, pos):
        depth = 0
        i = pos - 1
        while i >= 0:
            c = body[i]
            if c == ")":
                depth += 1
            elif c == "(":
                if depth == 0:
                    m = re.search(r"(\w+)\s*(?:<[^<>()]*>)?\s*$", body[:i])
                    if not m:
                        return None
                    end = _matching(body, i, "(", ")")
                    return m.group(1), Sources._split_fields(body[i + 1:end - 1])
                depth -= 1
            elif c in ";{}" and depth == 0:
                return None
            i -= 1
        return None

    # Results -----------------------------------------------------------

    def result_type(self, fn, seen=None):
        seen = set() if seen is None else seen
        if fn is None or id(fn) in seen:
            return None
        seen.add(id(fn))
        types = set()
        body = _without_lambdas(fn.body)
        for m in re.finditer(r"\breturn\b", body):
            end = body.find(";", m.end())
            # A return inside a lambda answers for the lambda, not the body.
            expr = body[m.end():end].strip()
            t = self._expr_type(fn, expr, seen)
            if t is None:
                return None
            types.add(t)
        if not types:
            return None
        if len(types) > 1 and "None" in types:
            rest = sorted(types - {"None"})
            return " | ".join(rest) + " | None"
        return " | ".join(sorted(types))

    def _expr_type(self, fn, expr, seen):
        if expr in ("none()", "py::none()", "Ref::borrow(Py_None)", "py::Ref::borrow(Py_None)"):
            return "None"
        m = re.fullmatch(r"(?:py::)?to_python\((.*)\)", expr, re.S)
        if m:
            return self._value_type(fn, m.group(1).strip())
        m = re.fullmatch(r"(?:py::)?(spawn_awaitable|ready_awaitable)\((.*)\)", expr, re.S)
        if m:
            # A future of the running loop, done with the converted result.
            args = self._split_fields(m.group(2))
            t = None
            if m.group(1) == "ready_awaitable" and args:
                t = self._expr_type(fn, args[0].strip(), seen)
            elif len(args) >= 2:
                cm = re.fullmatch(r"&?(\w+)", args[1].strip())
                conv = self.function(fn.path, cm.group(1)) if cm else None
                if conv is not None and re.search(r"\bRef\b", conv.ret):
                    t = self.result_type(conv, set(seen))
            return f"asyncio.Future[{t or 'Any'}]"
        t = _made_by(expr)
        if t:
            return t
        m = re.fullmatch(r"(\w+)", expr)
        if m:
            # A local built by the interpreter's constructors.
            made = set(_made_by(d.group(1)) for d in re.finditer(
                r"\bRef\s+" + re.escape(m.group(1)) + r"\s*=\s*([^;]*);", fn.body))
            assigned = re.findall(r"(?<![\w.>])" + re.escape(m.group(1)) + r"\s*=[^=]", fn.body)
            if len(made) == 1 and None not in made and len(assigned) == 1:
                return made.pop()
            return None
        m = re.fullmatch(r"(?:py::)?bytes\(.*\)", expr, re.S)
        if m:
            return "bytes"
        m = re.fullmatch(r"&?(\w+)\s*(?:\.|->)\s*create\s*\(.*\)", expr, re.S)
        if m:
            return self.class_name(fn.path, m.group(1))
        m = re.fullmatch(r"(?:[\w:]+::)?(\w+)\s*\(.*\)", expr, re.S)
        if m and m.group(1) not in ("to_python", "take", "steal"):
            callee = self.function(fn.path, m.group(1))
            if callee is not None and re.search(r"\bRef\b", callee.ret):
                return self.result_type(callee, seen)
        return None

    def _value_type(self, fn, inner):
        """The Python type to_python(inner) gives, or None."""
        if inner in ("true", "false") or re.fullmatch(r"[^?]+\s(==|!=|>=|<=|<|>)\s[^?]+", inner) or \
                re.fullmatch(r"[\w.>()*:-]*\.(has_value|empty|is_\w+)\(\)", inner):
            return "bool"
        if re.fullmatch(r'(?:\s*"(?:[^"\\]|\\.)*"\s*)+', inner) or re.fullmatch(
                r'[^?]+\?\s*"(?:[^"\\]|\\.)*"\s*:\s*"(?:[^"\\]|\\.)*"', inner):
            return "str"
        if re.fullmatch(r"[\w.>()-]*\b(size|count|\w+_count|length)\(\)", inner) or \
                re.fullmatch(r"static_cast<(?:std::)?u?int(?:8|16|32|64)_t>\(.*\)", inner, re.S):
            return "int"
        if re.fullmatch(r"(?:[\w:]+::)?hex::encode\(.*\)", inner, re.S):
            return "str"
        # The value of a result or optional declared in the parameters or
        # the body (`DaduzoResult<uint64_t> r` ... `to_python(*r)`).
        dm = re.fullmatch(r"\*\s*(\w+)", inner)
        if dm:
            decl = re.compile(r"(?:^|[\s,(;{}])(?:const\s+)?((?:[\w:]+::)?(?:Result|DaduzoResult|optional|expected))"
                              r"\s*<([^;{}()]*)>\s*&?\s*" + re.escape(dm.group(1)) + r"\s*(?:[;=,){]|$)")
            found = set()
            for text in (fn.params, fn.body):
                for d in decl.finditer(text):
                    args = self._split_fields(d.group(2))
                    found.add(_result_python(args[0]) if args else None)
            if len(found) == 1:
                return found.pop()
        if re.fullmatch(r"(?:std::)?string(?:_view)?\s*\(.*\)", inner, re.S):
            return "str"
        if re.fullmatch(r"(?:std::)?u?int(?:8|16|32|64)_t\s*\(.*\)", inner, re.S):
            return "int"
        vm = re.fullmatch(r"(std::vector<[\w:]+>)\s*\(.*\)", inner, re.S)
        if vm:
            return _result_python(vm.group(1))
        # A call of the library's: the type its header declares it to return.
        cm = re.fullmatch(r"((?:(?:\w+::)+|[\w\->.*\[\]()]*(?:\.|->))\s*)?(\w+)\s*\((.*)\)", inner, re.S)
        if cm and _matching(inner, inner.index("(", cm.start(3) - 1), "(", ")") == len(inner):
            member = bool(cm.group(1)) and cm.group(1).strip().endswith((".", ">"))
            cpp = self._library_return(cm.group(2), member)
            if cpp:
                return _result_python(cpp)
        # A local variable or a member whose declaration says its type.
        m = re.fullmatch(r"(?:\w+\s*(?:->|\.)\s*)*(\w+)", inner)
        if m:
            cpp = self._declared_type(fn, m.group(1), local=(inner == m.group(1)))
            if cpp:
                return _result_python(cpp)
        return None

    def _library_return(self, name, member=False):
        """The C++ type every function or method `name` declared in the
        library's headers returns, or None when they differ or none is."""
        if self._library is None:
            self._library = {}
            root = os.path.dirname(os.path.dirname(os.path.abspath(self._src_dir)))
            head = re.compile(r"^[ \t]*(?:(?:static|virtual|inline|constexpr|explicit|friend|ORV_\w+|\[\[\w+\]\])\s+)*"
                              r"((?:const\s+)?(?:std::)?[\w:]+(?:<[\w:<>, ]*>)?)(?:\s*([&*])\s*|\s+)(\w+)\s*\(", re.M)
            for top in ("include", "src", os.path.join("python", "src")):
                for folder, _, files in os.walk(os.path.join(root, top)):
                    for f in files:
                        if not f.endswith(".h"):
                            continue
                        with open(os.path.join(folder, f), encoding="utf-8") as fh:
                            text = _strip_comments(fh.read())
                        for m in head.finditer(text):
                            if m.group(1) in ("return", "else", "new", "delete", "case", "throw", "using", "typedef"):
                                continue
                            # A pointer is not the value it points to.
                            ret = m.group(1) + ("*" if m.group(2) == "*" else "")
                            self._library.setdefault(m.group(3), set()).add(ret)
        # The face's own definitions of that name count too; a template
        # returns what its arguments make it.
        found = set(self._library.get(name, set()))
        if not member:
            found |= {f.ret for f in self.functions.get(name, [])}
        found = {re.sub(r"^(?:inline|static|constexpr|ORV_PY_API|\s)+", "", t) for t in found}
        if any("template" in t or re.search(r"\b(auto|decltype)\b", t) for t in found):
            return None
        return next(iter(found)) if len(found) == 1 else None

    def _declared_type(self, fn, name, local):
        """The C++ type `name` is declared with: in the body for a local,
        else as a member of a struct of the same file (one type for every
        struct that has a member of that name)."""
        decl = r"((?:const\s+)?(?:std::)?[\w:]+(?:<[\w:<>, ]*>)?)\s+" + re.escape(name) + r"\s*(?:[;={]|\()"
        if local:
            found = set(m.group(1) for m in re.finditer(r"(?:^|[;{}(]\s*)" + decl, fn.body, re.M))
        else:
            # The file's own structs, else the headers beside it.
            found = set(m.group(1) for m in re.finditer(r"^\s+" + decl, self.texts.get(fn.path, ""), re.M))
            if not found:
                folder = os.path.dirname(fn.path)
                for path, text in self.texts.items():
                    if path.endswith(".h") and os.path.dirname(path) == folder:
                        found.update(m.group(1) for m in re.finditer(r"^\s+" + decl, text, re.M))
        found.discard("return")
        return next(iter(found)) if len(found) == 1 else None

    def enter_returns_self(self):
        """Whether every `__enter__` of the module hands back the object
        itself (so that `with X(...) as x` types x as an X)."""
        found = False
        for path, text in self.texts.items():
            for m in re.finditer(r'"__enter__",\s*(?:reinterpret_cast<PyCFunction>\()?\s*&?(\w+)', text):
                fn = self.function(path, m.group(1))
                if fn is None:
                    return False
                found = True
                body = fn.body
                # The returns of the body, and of an entry guard's lambda.
                rets = [r.strip() for r in re.findall(r"\breturn\s+([^;]*);", body)]
                if not all(r in ("self", "Ref::borrow(self)") or r.startswith("entry(") for r in rets):
                    return False
        return found

    # Declarations --------------------------------------------------------

    def declarations(self):
        """{(class or "", name): {"params": {index: type or None}, "returns": type or None,
        "doc": text}}; a class's constructor is its "__init__"."""
        out = {}
        # Accessors that hand out a class defined elsewhere: `{ return orv_mesh_class; }`.
        for name, fns in self.functions.items():
            for f in fns:
                rm = re.fullmatch(r"\s*return\s+(\w+)\s*;\s*", f.body)
                if "Class<" in f.ret and rm and (f.path, name) not in self.classes:
                    cls = self.class_name(f.path, rm.group(1))
                    if cls:
                        self.classes[(f.path, name)] = cls
                        self.classes.setdefault(("", name), set()).add(cls)
        for kind, path, fields, var in self.decls:
            strings = []
            pos = 0
            # Adjacent literals are one string; separate fields are split by commas.
            parts = self._split_fields(fields)
            texts = []
            for p in parts:
                lits = _STRING.findall(p)
                if lits and re.fullmatch(r'(?:\s*"(?:[^"\\]|\\.)*"\s*)+', p):
                    texts.append(_unescape("".join(lits)))
                else:
                    texts.append(None)
            impl = None
            if parts:
                last = parts[-1].strip()
                # A body given through a wrapper template (`shared<append>`,
                # `rpc_new<&mesh_rpc_class>`) is the wrapped function when that
                # is one, else the template itself.
                wm = re.fullmatch(r"&?([\w:]+)\s*<\s*&?([\w:]+)\s*>", last)
                im = re.fullmatch(r"&?([\w:]+)", last)
                tm = re.fullmatch(r"&?([\w:]+)\s*<(.*)>", last, re.S)
                if tm and not wm:
                    # A template taking several arguments: its body with them.
                    template = self.function(path, tm.group(1).split("::")[-1])
                    special = self._specialized(template, self._split_fields(tm.group(2)))
                    if special is not None:
                        impl = special
                elif wm:
                    inner_name = wm.group(2).split("::")[-1]
                    inner_fn = self.function(path, inner_name)
                    impl = inner_name if inner_fn is not None and inner_fn.args_name else wm.group(1).split("::")[-1]
                elif im:
                    impl = im.group(1).split("::")[-1]
            owner = None
            if kind in ("MethodDecl", "ExclusiveMethodDecl", "GetterDecl", "ConstructorDecl"):
                cm = re.match(r"\s*&?\s*(?:\w+::)*(\w+)", parts[0]) if parts else None
                owner = self.class_name(path, cm.group(1)) if cm else None
                if owner is None:
                    continue
            elif kind == "StaticMethodDecl":
                owner = texts[0] if texts else None
            else:
                owner = ""
            if kind == "ConstructorDecl":
                name = "__init__"
            elif kind == "FunctionDecl":
                name = texts[0] if texts else None
            else:
                name = texts[1] if len(texts) > 1 else None
            if not name:
                continue
            fn = impl if isinstance(impl, _Function) else self.function(path, impl) if impl else None
            if kind == "GetterDecl":
                params = {}
            else:
                raw, complete = self.argument_types(fn)
                params = {}
                for i, ts in raw.items():
                    if None in ts:
                        params[i] = None
                    else:
                        params[i] = _union(ts)
                if not complete:
                    params = {i: None for i in params}
            returns = self.result_type(fn)
            # Registered through `builder_method<kX>()`, a method hands back
            # the object itself whatever its body returns.
            if owner and re.search(r"\bbuilder_method<\s*" + re.escape(var) + r"\s*>", self.texts.get(path, "")):
                returns = owner
            out[(owner, name)] = {"params": params, "returns": returns}
        return out

    def _specialized(self, fn, args):
        """`fn`, a template, with its parameters replaced by `args`: an `if
        constexpr` or a `?:` on a bool argument keeps the branch taken."""
        if fn is None:
            return None
        tm = re.match(r"\s*template\s*<(.*)>\s*([^<>]*)$", fn.ret, re.S)
        if not tm:
            return None
        names = [re.search(r"(\w+)\s*$", p.strip()) for p in self._split_fields(tm.group(1))]
        if len(names) != len(args) or not all(names):
            return None
        values = {n.group(1): a.strip().lstrip("&").strip() for n, a in zip(names, args)}
        body = re.sub(r"\b\w+\b", lambda t: values.get(t.group(0), t.group(0)), fn.body)
        while True:
            m = re.search(r"\bif\s+constexpr\s*\(\s*(!?)\s*(true|false)\s*\)\s*\{", body)
            if not m:
                break
            end = _matching(body, m.end() - 1, "{", "}")
            taken = (m.group(2) == "true") != bool(m.group(1))
            inner = body[m.end():end - 1]
            rest = body[end:]
            em = re.match(r"\s*else\s*\{", rest)
            other = ""
            if em:
                oend = _matching(rest, em.end() - 1, "{", "}")
                other = rest[em.end():oend - 1]
                rest = rest[oend:]
            body = body[:m.start()] + "{" + (inner if taken else other) + "}" + rest
        body = re.sub(r"\b(true|false)\s*\?\s*(\w+)\s*:\s*(\w+)\b",
                      lambda t: t.group(2) if t.group(1) == "true" else t.group(3), body)
        return _Function(fn.name, fn.path, tm.group(2).strip(), fn.params, body)

    @staticmethod
    def _split_fields(text):
        parts, depth, cur, i, n = [], 0, [], 0, len(text)
        while i < n:
            c = text[i]
            if c == '"':
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                cur.append(text[i:j + 1])
                i = j + 1
                continue
            if c in "([{<":
                depth += 1
            elif c in ")]}>" and not (c == ">" and i > 0 and text[i - 1] == "-"):
                depth -= 1
            if c == "," and depth == 0:
                parts.append("".join(cur))
                cur = []
            else:
                cur.append(c)
            i += 1
        if "".join(cur).strip():
            parts.append("".join(cur))
        return parts


def _blank_literals(text):
    """The text with the inside of its string and character literals blanked
    out (same length, so that positions still match)."""
    return re.sub(r'"(?:[^"\\\n]|\\.)*"|\'(?:[^\'\\\n]|\\.)*\'',
                  lambda m: m.group(0)[0] + " " * (len(m.group(0)) - 2) + m.group(0)[-1], text)


_LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(?:\([^()]*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?\{")


def _without_lambdas(body):
    """The body with the bodies of its lambdas left out: their returns
    answer for the lambda."""
    out, pos = [], 0
    for m in _LAMBDA.finditer(body):
        if m.start() < pos:
            continue
        out.append(body[pos:m.end() - 1])
        pos = _matching(body, m.end() - 1, "{", "}")
    out.append(body[pos:])
    return "".join(out)


_MADE_BY = {
    "PyList_New": "list[Any]",
    "PyDict_New": "dict[Any, Any]",
    "PyBytes_FromStringAndSize": "bytes",
    "PyUnicode_FromStringAndSize": "str",
    "PyUnicode_FromString": "str",
    "PyLong_FromUnsignedLongLong": "int",
    "PyLong_FromLongLong": "int",
    "PyLong_FromLong": "int",
    "PyFloat_FromDouble": "float",
    "PyBool_FromLong": "bool",
}


def _made_by(expr):
    """The type of `take(PyX_New(...))` and the like, or None."""
    m = re.fullmatch(r"(?:py::)?(?:take|Ref::steal)\(\s*(\w+)\(.*\)\s*\)", expr.strip(), re.S)
    return _MADE_BY.get(m.group(1)) if m else None


def _result_python(cpp):
    """The Python type to_python gives a value of C++ type `cpp`, or None."""
    cpp = cpp.strip()
    if cpp.startswith("const "):
        cpp = cpp[6:].strip()
    m = re.fullmatch(r"std::optional<(.*)>", cpp)
    if m:
        inner = _result_python(m.group(1))
        return None if inner is None else f"{inner} | None"
    m = re.fullmatch(r"std::vector<(.*)>", cpp)
    if m:
        inner = m.group(1).strip()
        if _INTS.match(inner):
            return "list[int]"
        if inner in ("std::string", "string"):
            return "list[str]"
        return None
    if _INTS.match(cpp):
        return "int"
    if cpp == "bool":
        return "bool"
    if cpp == "double":
        return "float"
    if cpp in ("std::string", "std::string_view", "string", "string_view"):
        return "str"
    return None


def _union(types):
    """One annotation for an argument converted to several types."""
    flat = []
    optional = False
    for t in sorted(types):
        for part in _split_union(t):
            if part == "None":
                optional = True
            elif part not in flat:
                flat.append(part)
    if "Any" in flat:
        return "Any"
    return " | ".join(flat + (["None"] if optional else []))


def _split_union(t):
    parts, depth, cur = [], 0, ""
    for c in t:
        if c == "[":
            depth += 1
        elif c == "]":
            depth -= 1
        if c == "|" and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += c
    parts.append(cur.strip())
    return parts
