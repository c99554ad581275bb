// Predicate: row filters for ZazuVU queries. Every leaf names a field of the
// engine's per-row view on the duzarirad axis.
#include <cmath>

#include "query/query_family.h"

namespace orv::py::query {

namespace {

using behavior::Predicate;

// The leaf factories share this helper because the field name sits at index 0 in each of them. It
// returns a fresh key by value, which callers may move from.
behavior::TagKey key_arg(Args& a) { return {behavior::TagAxis::Duzarirad, a.get<std::string>(0)}; }

// The predicate is stored behind a shared pointer to const. A composite can therefore hold the
// very node that a Python Predicate holds, with no copy of the tree and no change made through
// either handle.
Ref wrap(Predicate p) { return predicate_class.create(PredicateValue{std::make_shared<const Predicate>(std::move(p))}); }

Ref p_exists(Args& a) { return wrap(Predicate::exists(key_arg(a))); }
Ref p_equals(Args& a) {
  // The key gets its own statement because C++ leaves open the order in which the arguments of one
  // call are evaluated. This way a bad field is reported before a bad value. The other
  // two-argument leaves follow the same pattern.
  auto k = key_arg(a);
  return wrap(Predicate::equals(std::move(k), a.get<std::string>(1)));
}
Ref p_at_least(Args& a) {
  auto k = key_arg(a);
  return wrap(Predicate::numeric_at_least(std::move(k), a.get<double>(1)));
}
Ref p_at_most(Args& a) {
  auto k = key_arg(a);
  return wrap(Predicate::numeric_at_most(std::move(k), a.get<double>(1)));
}
Ref p_in_range(Args& a) {
  auto k = key_arg(a);
  const double lo = a.get<double>(1);
  const double hi = a.get<double>(2);
  // The isfinite tests are needed beside the comparison, since lo > hi is false when either bound
  // is NaN. Equal bounds pass: min=5, max=5 keeps exactly the value 5, while min=6, max=5 is
  // refused. Infinite bounds are refused too, so a one-sided range belongs to numeric_at_least or
  // numeric_at_most.
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
    throw refusal("numeric_in_range: requires finite min <= max (got min=" + plain_decimal(lo) +
                  ", max=" + plain_decimal(hi) + ")");
  }
  return wrap(Predicate::numeric_in_range(std::move(k), lo, hi));
}
Ref p_prefix(Args& a) {
  auto k = key_arg(a);
  return wrap(Predicate::string_prefix(std::move(k), a.get<std::string>(1)));
}
Ref p_matches(Args& a) {
  auto k = key_arg(a);
  return wrap(Predicate::string_matches(std::move(k), a.get<std::string>(1)));
}
Ref p_semver(Args& a) {
  auto k = key_arg(a);
  return wrap(Predicate::semver_at_least(std::move(k), a.get<std::string>(1)));
}

// Collects the children of and_ and or_ in the order given. What is copied is the shared pointer,
// so listing one predicate twice gives two references to one node. An empty input yields an empty
// vector, which is passed on rather than refused, because both operators define a result for it.
std::vector<behavior::PredicatePtr> children_arg(Args& a) {
  std::vector<behavior::PredicatePtr> out;
  with_argument_note(a.name(0), [&] {
    for_each_item(a.raw(0), [&](PyObject* item) { out.push_back(predicate_class.borrow(item)->p); });
  });
  return out;
}

Ref p_and(Args& a) { return wrap(Predicate::composite(behavior::PredicateKind::And, children_arg(a))); }
Ref p_or(Args& a) { return wrap(Predicate::composite(behavior::PredicateKind::Or, children_arg(a))); }
// Takes one Predicate, not a list, and passes it to the core as a child list of length one.
Ref p_not(Args& a) {
  auto child = a.borrow(0, predicate_class)->p;
  return wrap(Predicate::composite(behavior::PredicateKind::Not, {std::move(child)}));
}

// Python calls this through the type slot and not through a static_method wrapper, so the body has
// to go through entry itself.
PyObject* repr(PyObject* self) {
  return entry([&] { return to_python("Predicate(" + predicate_class.borrow(self)->p->debug_text() + ")"); });
}

constexpr const char* kOwner = "Predicate";
// In these strings the text up to "--" and the blank line is the signature that CPython splits off
// for inspection and help(); the remainder becomes the docstring. Parameter names there must agree
// with the order of the indices read in the function.
const StaticMethodDecl kExists{kOwner, "exists", "exists(field)\n--\n\n`field` is present (any value).", p_exists};
const StaticMethodDecl kEquals{kOwner, "equals", "equals(field, value)\n--\n\n`field == value` (string equality).",
                               p_equals};
const StaticMethodDecl kAtLeast{kOwner, "numeric_at_least",
                                "numeric_at_least(field, threshold)\n--\n\n`field >= threshold` (numeric).", p_at_least};
const StaticMethodDecl kAtMost{kOwner, "numeric_at_most",
                               "numeric_at_most(field, threshold)\n--\n\n`field <= threshold` (numeric).", p_at_most};
const StaticMethodDecl kInRange{kOwner, "numeric_in_range",
                                "numeric_in_range(field, min, max)\n--\n\n`min <= field <= max` (numeric, both "
                                "bounds inclusive).",
                                p_in_range};
const StaticMethodDecl kPrefix{kOwner, "string_prefix",
                               "string_prefix(field, prefix)\n--\n\n`field.startswith(prefix)` (string).", p_prefix};
const StaticMethodDecl kMatches{kOwner, "string_matches",
                                "string_matches(field, pattern)\n--\n\n`pattern in field`: a plain substring test "
                                "(regular expressions may come later).",
                                p_matches};
const StaticMethodDecl kSemver{kOwner, "semver_at_least",
                               "semver_at_least(field, version)\n--\n\n`field >= version` (semver).", p_semver};
// The trailing underscore is needed because and, or and not are Python keywords and cannot be
// written as attribute names.
const StaticMethodDecl kAnd{kOwner, "and_",
                            "and_(predicates)\n--\n\nConjunction. An empty list evaluates to `True` (a vacuous "
                            "match, as in the core).",
                            p_and};
const StaticMethodDecl kOr{kOwner, "or_",
                           "or_(predicates)\n--\n\nDisjunction. An empty list evaluates to `False` (a vacuous miss).",
                           p_or};
const StaticMethodDecl kNot{kOwner, "not_", "not_(predicate)\n--\n\nNegation.", p_not};

// A factory is reachable from Python once it is listed here. kMethodEnd must stay last, since the
// table carries no length.
PyMethodDef methods[] = {static_method<kExists>(),  static_method<kEquals>(),  static_method<kAtLeast>(),
                         static_method<kAtMost>(),  static_method<kInRange>(), static_method<kPrefix>(),
                         static_method<kMatches>(), static_method<kSemver>(),  static_method<kAnd>(),
                         static_method<kOr>(),      static_method<kNot>(),     kMethodEnd};
PyType_Slot slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&repr)}, {0, nullptr}};

}  // namespace

// Defined after the tables it refers to. Functions above may already name predicate_class, because
// they run when Python calls them and not while this object is being set up.
const Class<PredicateValue> predicate_class(
    {.name = "orv._orv.Predicate",
     .doc = "A row filter for ZazuVU queries. The static factories mirror the core predicate variants useful for\n"
            "row filtering against the engine's synthetic per-row view: a row-intrinsic name such as \"origin\" or\n"
            "\"seq\" resolves to the same key the join and aggregate keying uses, while a JSON path such as\n"
            "\"severity\" or \"a.b.c\" resolves to the flattened payload field. `and_`, `or_` and `not_` compose\n"
            "already-built predicates; the class offers no operator overloading. Members that hold null or an array\n"
            "have no entry in the view, so no leaf, `exists` included, matches them.",
     .methods = methods,
     .slots = slots});

}  // namespace orv::py::query
