"""What the stub generator reads from the face's sources: each case is a small
source file and the annotations it must give (None: left Any)."""

import importlib.util
import pathlib
import textwrap

import pytest

_spec = importlib.util.spec_from_file_location(
    "stub_types", pathlib.Path(__file__).resolve().parent.parent / "stub_types.py")
stub_types = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stub_types)

CLASS = 'const Class<V> thing_class({.name = "_orv.Thing", .methods = methods});\n'


def read(tmp_path, body):
    (tmp_path / "thing.cpp").write_text(CLASS + textwrap.dedent(body))
    return stub_types.Sources(str(tmp_path)).declarations()


@pytest.mark.parametrize("body, params, returns", [
    # Scalars, an Optional, a sequence and a byte vector.
    ("""
     Ref go(Shared<V>& self, Args& a) {
       a.get<std::optional<uint64_t>>(0);
       a.get<std::string_view>(1);
       a.get<std::vector<std::string>>(2);
       a.get<std::vector<uint8_t>>(3);
       return none();
     }
     """, {0: "SupportsIndex | None", 1: "str", 2: "Sequence[str]", 3: "bytes | bytearray | Sequence[SupportsIndex]"},
     "None"),
    # One argument converted two ways is either; one inspected by hand is Any.
    ("""
     Ref go(Shared<V>& self, Args& a) {
       if (PyUnicode_Check(a.raw(1))) return to_python(a.get<std::string>(1) == "x");
       if (flag) a.get<std::string>(0); else a.get<Bytes>(0);
       return to_python(false);
     }
     """, {0: "bytes | str", 1: None}, "bool"),
    # Indices named by an enumerator, or handed to a helper with the Args
    # (the helper's own index, or an offset from it).
    ("""
     enum Arg : std::size_t { kName, kSize };
     uint64_t size_at(Args& args, size_t i) { return args.get<uint64_t>(i); }
     uint64_t pair_at(Args& args, size_t at) { args.get<std::string>(at + 1); return args.get<uint64_t>(at); }
     Ref go(Shared<V>& self, Args& a) {
       a.get<std::string>(kName);
       size_at(a, kSize);
       pair_at(a, 2);
       return thing_class.create(nullptr, V{});
     }
     """, {0: "str", 1: "SupportsIndex", 2: "SupportsIndex", 3: "str"}, "Thing"),
    # A counter stepped past an argument only when the flag is off.
    ("""
     Ref read(Args& a, bool routed) {
       size_t i = 0;
       if (!routed) a.get<uint64_t>(i++);
       a.get<std::string>(i++);
       a.get<Bytes>(i++);
       return bytes(Bytes{});
     }
     Ref go(Shared<V>& self, Args& a) { return read(a, true); }
     """, {0: "str", 1: "bytes"}, "bytes"),
    # A counter starting at the helper's index parameter, stepped in an if's
    # own condition (always read).
    ("""
     void rest(Args& a, size_t rest_at) {
       size_t i = rest_at;
       a.get<std::string>(i++);
       if (auto v = a.get<std::optional<double>>(i++)) use(*v);
       a.get<Bytes>(i++);
     }
     Ref go(Shared<V>& self, Args& a) { a.get<uint64_t>(0); rest(a, 1); return none(); }
     """, {0: "SupportsIndex", 1: "str", 2: "float | None", 3: "bytes"}, "None"),
    # A word of a message is no mention of the Args.
    ("""
     Ref go(Shared<V>& self, Args& a) {
       auto d = a.get<std::optional<std::string>>(0);
       if (!d) bug("Thing: a value (a, b) was expected");
       return none();
     }
     """, {0: "str | None"}, "None"),
    # An index the reader cannot follow leaves every argument Any; a lambda's
    # return does not answer for the body, whose result is not spelt.
    ("""
     Ref go(Shared<V>& self, Args& a) {
       a.get<std::string>(0);
       a.get<uint64_t>(offset + 1);
       run([&] { return none(); });
       return convert_somehow(a.get<Bytes>(0));
     }
     """, {0: None}, None),
])
def test_what_a_body_says(tmp_path, body, params, returns):
    decl = "const MethodDecl<V> kGo{&thing_class, \"go\", \"go($self, x, y=None)\\n--\\n\\n\", go};\n"
    got = read(tmp_path, body + decl)[("Thing", "go")]
    assert got["params"] == params
    assert got["returns"] == returns


def test_a_macro_declared_method_is_read(tmp_path):
    got = read(tmp_path, """
        #define ONE_ID(fn, call) \\
          Ref fn(Shared<V>& s, Args& a) { \\
            uint64_t id = a.get<uint64_t>(0); \\
            return to_python(s->adapter.call(id)); \\
          }
        ONE_ID(go_start, start)
        #define METHOD(k, name, fn) const MethodDecl<V> k{&thing_class, name, name "($self, id)", fn};
        METHOD(kStart, "start", go_start)
        """)
    assert got[("Thing", "start")]["params"] == {0: "SupportsIndex"}


def test_an_instance_borrowed_through_a_qualified_accessor_is_that_class(tmp_path):
    got = read(tmp_path, """
        const Class<M> mesh_cls({.name = "_orv.Mesh"});
        namespace other {
        const Class<M>& mesh_class() { return mesh_cls; }
        }
        Ref go(Shared<V>& self, Args& a) {
          auto m = a.borrow(0, other::mesh_class());
          auto t = a.borrow(1, py::thing_class);
          return none();
        }
        const MethodDecl<V> kGo{&thing_class, "go", "go($self, mesh, thing)\\n--\\n\\n", go};
        """)
    assert got[("Thing", "go")]["params"] == {0: "Mesh", 1: "Thing"}


def test_an_object_read_by_a_helper_takes_what_the_helper_reads(tmp_path):
    got = read(tmp_path, """
        Ref go(Shared<V>& self, Args& a) {
          PyObject* mode = a.raw(1);
          if (mode != nullptr) mode_of(mode);
          if (a.present(2) && a.raw(2) != Py_None) a.borrow(2, thing_class);
          PyObject* odd = a.raw(3);
          PyObject_Length(odd);
          PyObject* seq = a.raw(4);
          check_sequence(seq);
          events.reserve(length_hint(seq));
          for_each_item(seq, [&](PyObject* item) { events.push_back(Event(to_str_view(item))); });
          PyObject* loose = a.raw(5);
          for_each_item(loose, [&](PyObject* item) { events.push_back(Event(to_str_view(item))); });
          owner_of(a.raw(0), "owner");
          return none();
        }
        Mode mode_of(PyObject* value) {
          try {
            return Mode{to_bool(value)};
          } catch (Error&) {
          }
          if (!PyDict_Check(value)) throw type_error("mode: expected bool or dict");
          while (PyDict_Next(value, &pos, &key, &item)) {}
          return Mode{};
        }
        Owner owner_of(PyObject* obj, std::string_view what) { return Owner{thing_class.borrow(obj)}; }
        const MethodDecl<V> kGo{&thing_class, "go", "go($self, owner, mode=None, peer=None, odd=None, texts=(), loose=())\\n--\\n\\n", go};
        """)
    assert got[("Thing", "go")]["params"] == {0: "Thing", 1: "bool | dict[Any, Any]", 2: "Thing | None", 3: None,
                                               4: "Sequence[str]", 5: None}


def test_a_template_body_is_read_with_its_arguments(tmp_path):
    got = read(tmp_path, """
        template <class A, const Class<V>& C, bool Snap>
        Ref open_t(Args& a) {
          a.get<uint64_t>(0);
          if constexpr (Snap) {
            a.get<Bytes>(1);
          }
          a.get_or<bool>(Snap ? 2 : 1, false);
          return C.create(nullptr, V{});
        }
        template <class F>
        Ref with_origin(Args& a, const char* what, F f) {
          a.get<uint64_t>(0);
          f();
          return thing_class.create(nullptr, V{});
        }
        Ref named(Args& a) {
          return with_origin(a, "named", [&]() {
            a.get<std::string>(1);
          });
        }
        const StaticMethodDecl kOpen{"Thing", "open", "open(origin, persistent=False)\\n--\\n\\n",
                                     open_t<core::X, thing_class, false>};
        const StaticMethodDecl kSnap{"Thing", "open_snap", "open_snap(origin, state, persistent=False)\\n--\\n\\n",
                                     open_t<core::X, thing_class, true>};
        const StaticMethodDecl kNamed{"Thing", "named", "named(origin, name)\\n--\\n\\n", named};
        """)
    assert got[("Thing", "open")] == {"params": {0: "SupportsIndex", 1: "bool"}, "returns": "Thing"}
    assert got[("Thing", "open_snap")] == {"params": {0: "SupportsIndex", 1: "bytes", 2: "bool"}, "returns": "Thing"}
    assert got[("Thing", "named")] == {"params": {0: "SupportsIndex", 1: "str"}, "returns": "Thing"}


def test_a_result_is_typed_from_the_header_declaring_the_call(tmp_path):
    # The face's sources sit at <root>/python/src, the library's headers at
    # <root>/src and <root>/include.
    face = tmp_path / "python" / "src"
    face.mkdir(parents=True)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "bus.h").write_text(textwrap.dedent("""
        class Bus {
         public:
          uint64_t ingest(std::vector<Event> events);
          const std::string& name() const { return name_; }
          std::vector<uint64_t> shards() const;
          bool* flag();
          uint32_t size_of(int);
          std::string size_of(long);
        };
        """))
    (face / "thing.cpp").write_text(CLASS + textwrap.dedent("""
        Ref ingest(Shared<V>& self, Args& a) { return to_python(self->bus.ingest({})); }
        Ref name(Shared<V>& self, Args& a) { return to_python(self->bus->name()); }
        Ref shards(Shared<V>& self, Args& a) { return to_python(bus().shards()); }
        Ref flag(Shared<V>& self, Args& a) { return to_python(self->bus.flag()); }
        Ref size_of(Shared<V>& self, Args& a) { return to_python(self->bus.size_of(1)); }
        Ref wrapped(Shared<V>& self, Args& a) { return to_python(released([&] { return self->bus.name(); })); }
        template <class F>
        auto released(F f) { return f(); }
        const MethodDecl<V> k1{&thing_class, "ingest", "ingest($self)\\n--\\n\\n", ingest};
        const MethodDecl<V> k2{&thing_class, "name", "name($self)\\n--\\n\\n", name};
        const MethodDecl<V> k3{&thing_class, "shards", "shards($self)\\n--\\n\\n", shards};
        const MethodDecl<V> k4{&thing_class, "flag", "flag($self)\\n--\\n\\n", flag};
        const MethodDecl<V> k5{&thing_class, "size_of", "size_of($self)\\n--\\n\\n", size_of};
        const MethodDecl<V> k6{&thing_class, "wrapped", "wrapped($self)\\n--\\n\\n", wrapped};
        """))
    got = stub_types.Sources(str(face)).declarations()
    returns = {name: got[("Thing", name)]["returns"] for (_, name) in got}
    # A face function of the same name is not what a member call reaches; a
    # pointer, a name declared with two results and a template say nothing.
    assert returns == {"ingest": "int", "name": "str", "shards": "list[int]", "flag": None, "size_of": None,
                       "wrapped": None}


def test_an_argument_checked_first_is_the_type_checked(tmp_path):
    # Indices ranged over, each checked before a helper reads its object;
    # a check on some paths only does not narrow what the helper takes.
    got = read(tmp_path, """
        Ref go(Shared<V>& self, Args& a) {
          for (size_t i : {size_t{0}, size_t{1}}) {
            (void)a.get<std::optional<Dict>>(i);
          }
          if (a.present(2)) (void)a.get<std::string>(2);
          from_dict(a.raw(0));
          from_dict(a.raw(1));
          from_dict(a.raw(2));
          return none();
        }
        Config from_dict(PyObject* d) { return Config{PyObject_Repr(d)}; }
        const MethodDecl<V> kGo{&thing_class, "go", "go($self, first=None, second=None, third=None)\\n--\\n\\n", go};
        """)
    assert got[("Thing", "go")]["params"] == {0: "dict[Any, Any] | None", 1: "dict[Any, Any] | None", 2: None}


@pytest.mark.parametrize("helper, returns", [
    ("Ref seq_of(const char* what, core::DaduzoResult<uint64_t> r) { return to_python(*r); }", "int"),
    ("Ref seq_of(int what) { Result<std::optional<uint64_t>, Error> first = run(); return to_python(*first); }",
     "int | None"),
    ("Ref seq_of(int what) { auto r = run(); return to_python(*r); }", None),
])
def test_the_value_of_a_declared_result_is_its_type(tmp_path, helper, returns):
    got = read(tmp_path, helper + """
        Ref go(Shared<V>& self, Args& a) { return seq_of("go", self->run()); }
        const MethodDecl<V> kGo{&thing_class, "go", "go($self)\\n--\\n\\n", go};
        """)
    assert got[("Thing", "go")]["returns"] == returns
