// DelegationChain: a root -> ... -> leaf chain of permission tokens on the
// gateway delegation channel, immutable once built; whoever receives an
// invocation checks it against the expected root, the presenter and a
// RevocationRegistry.
#include <memory>
#include <string>

#include "core/convert.h"
#include "core/function.h"
#include "identity/conversions.h"
#include "identity/delegation_chain.h"
#include "identity/identity_family.h"

namespace orv::py::identity {
namespace {

namespace core = orv::identity;

// Declared ahead of its definition near the end: the functions and declarations below refer to it,
// while the definition itself needs the tables built from them.
extern const Class<ChainValue> chain_cls;

// Every chain handed to Python by this class passes through here. The shared pointer is to a const
// chain, so a longer chain has to be a new object.
Ref make_chain(core::DelegationChain chain) {
  return chain_cls.create(ChainValue{std::make_shared<const core::DelegationChain>(std::move(chain))});
}

// Builds the chain in two steps: root signs link 1 for machine, then machine signs link 2 for
// gateway with link 1 as its parent. Each link carries the generation of the identity that signs
// it. A refusal at either step is raised as TokenError and no chain is returned.
Ref derive_gateway(Args& a) {
  Shared<IdentityValue> root = a.borrow(0, identity_class());
  Shared<IdentityValue> machine = a.borrow(1, identity_class());
  Shared<IdentityValue> gateway = a.borrow(2, identity_class());
  auto ttl = a.get<std::uint64_t>(3);
  // Only None selects 4; an explicit 0 is passed on as 0.
  auto depth = a.get<std::optional<std::uint8_t>>(4).value_or(4);
  // The clock is read once so that both links are issued against the same second.
  const std::uint64_t now = core::unix_now_secs();
  auto link1 = core::issue_gateway_delegation(root->keypair(), root->generation, machine->keypair().entity_id(), ttl,
                                              depth, now);
  if (!link1) throw token_error_of(link1.error());
  // Link 1 must exist first, since it is the parent that link 2 is delegated from.
  auto link2 = core::issue_delegated(*link1, machine->keypair(), machine->generation, gateway->keypair().entity_id(),
                                     core::kGatewayDelegationScope, now);
  if (!link2) throw token_error_of(link2.error());
  return make_chain(*core::DelegationChain::from_links({*link1, *link2}));
}

// Issues one more link below the current leaf and returns a new chain. After derive_gateway the
// chain has two links; extending it gives three, and the original keeps its two.
Ref extend_to_subagent(Shared<ChainValue>& self, Args& a) {
  Shared<IdentityValue> signer = a.borrow(0, identity_class());
  Bytes subagent_bytes = a.get<Bytes>(1);
  core::EntityId subagent = entity_id_arg(subagent_bytes);
  // The parent is the last link, so the signer has to be the identity that link names as its
  // subject, the current leaf.
  auto link = core::issue_delegated(self->chain->links().back(), signer->keypair(), signer->generation, subagent,
                                    core::scope::kSubscribe);
  if (!link) throw token_error_of(link.error());
  // `auto` makes a copy here although links() is read by reference elsewhere; the push_back below
  // must not reach the chain that self shares.
  auto links = self->chain->links();
  links.push_back(*link);
  // The extended list is validated as a whole, and a list that from_links rejects is raised as
  // TokenError.
  auto longer = core::DelegationChain::from_links(std::move(links));
  if (!longer) throw token_error_of(longer.error());
  return make_chain(std::move(*longer));
}

// A chain that fails verification gives False and the reason is dropped, whereas a presenter or
// root that is not 32 bytes raises IdentityError. Callers must therefore handle both a False
// result and an exception.
Ref verify(Shared<ChainValue>& self, Args& a) {
  Bytes presenter_bytes = a.get<Bytes>(0);
  Bytes root_bytes = a.get<Bytes>(1);
  Shared<RevocationRegistryValue> registry = a.borrow(2, revocation_registry_class());
  auto skew = a.get_or<std::uint64_t>(3, 0);
  // Lengths are checked only after all four arguments were read, so a wrong argument type is
  // reported before a wrong length.
  core::EntityId presenter = entity_id_arg(presenter_bytes);
  core::EntityId root = entity_id_arg(root_bytes);
  return to_python(
      self->chain->verify(presenter, root, registry->floors.get(), skew, core::unix_now_secs()).has_value());
}

Ref leaf(Shared<ChainValue>& self) { return bytes(self->chain->leaf().span()); }
Ref chain_root(Shared<ChainValue>& self) { return bytes(self->chain->root().span()); }

Ref subjects(Shared<ChainValue>& self, Args&) {
  const auto& links = self->chain->links();
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(links.size())));
  for (size_t i = 0; i < links.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(); keeping ownership in the Ref as well
    // would drop the object twice. If bytes() throws part way, the list is freed with its
    // remaining slots still null, which CPython allows.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), bytes(links[i].subject.span()).release());
  }
  return list;
}

Ref chain_to_bytes(Shared<ChainValue>& self, Args&) { return bytes(self->chain->to_bytes()); }

// Success means only that the bytes decoded. A chain from an outside source still has to go
// through verify.
Ref chain_from_bytes(Args& a) {
  auto chain = core::DelegationChain::from_bytes(a.get<Bytes>(0));
  if (!chain) throw token_error_of(chain.error());
  return make_chain(std::move(*chain));
}

Py_ssize_t length(PyObject* self) {
  // Starts at -1, the value that tells CPython len() failed. It is replaced only once the borrow
  // and the count have succeeded; the lambda's own return value is just a status.
  Py_ssize_t n = -1;
  entry_int([&] {
    auto use = chain_cls.borrow(self);
    n = static_cast<Py_ssize_t>(use->chain->links().size());
    return 0;
  });
  return n;
}

PyObject* chain_repr(PyObject* self) {
  return entry([&] {
    auto use = chain_cls.borrow(self);
    return to_python("DelegationChain(links=" + std::to_string(use->chain->links().size()) + ", leaf=0x" +
                     use->chain->leaf().to_hex() + ")");
  });
}

// In the docstrings, the text before "--" is the signature that CPython exposes as
// __text_signature__, with $self marking the receiver. Keep that layout, and keep the argument
// order equal to the indexes the function reads from Args.
const StaticMethodDecl kDeriveGateway{
    "DelegationChain", "derive_gateway",
    "derive_gateway(root, machine, gateway, ttl_seconds, max_depth=None)\n--\n\n"
    "A two-link chain root -> machine -> gateway on the gateway delegation channel, valid for `ttl_seconds`; "
    "`max_depth` (4 when None) is link 1's delegation depth.",
    derive_gateway};
const StaticMethodDecl kChainFromBytes{
    "DelegationChain", "from_bytes",
    "from_bytes(data)\n--\n\nThe chain of a count byte (1 to 8) and 169-byte tokens; "
    "nothing is verified.",
    chain_from_bytes};
const MethodDecl<ChainValue> kExtend{
    &chain_cls, "extend_to_subagent",
    "extend_to_subagent($self, leaf_signer, subagent)\n--\n\nA new chain one link longer: the leaf delegates invoke "
    "authority (without delegate) to `subagent`.",
    extend_to_subagent};
const MethodDecl<ChainValue> kVerify{
    &chain_cls, "verify",
    "verify($self, presenter, root, registry, skew_seconds=0)\n--\n\nWhether the chain starts at `root`, ends at "
    "`presenter`, and every link is signed, valid now (within the skew), above its issuer's floor and scoped to "
    "the gateway delegation channel.",
    verify};
const MethodDecl<ChainValue> kSubjects{&chain_cls, "subjects",
                                       "subjects($self)\n--\n\nThe subject of every link, root to leaf.", subjects};
const MethodDecl<ChainValue> kChainToBytes{&chain_cls, "to_bytes", "to_bytes($self)\n--\n\nThe wire form.",
                                           chain_to_bytes};
const GetterDecl<ChainValue> kLeaf{&chain_cls, "leaf", "The last link's subject.", leaf};
const GetterDecl<ChainValue> kChainRoot{&chain_cls, "root", "The first link's issuer.", chain_root};

// Names become visible to Python through this table. A new method needs an entry here, before
// kMethodEnd, which ends the list.
PyMethodDef chain_methods[] = {static_method<kDeriveGateway>(),
                               static_method<kChainFromBytes>(),
                               method<kExtend>(),
                               method<kVerify>(),
                               method<kSubjects>(),
                               method<kChainToBytes>(),
                               kMethodEnd};
PyGetSetDef chain_getset[] = {getter<kLeaf>(), getter<kChainRoot>(), kGetSetEnd};
// These slots provide repr() and len(); the zero entry must stay last.
PyType_Slot chain_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&chain_repr)}, {Py_sq_length, reinterpret_cast<void*>(&length)}, {0, nullptr}};

// Comes after the tables it points to. The declarations above need only its address, so they can
// precede it.
const Class<ChainValue> chain_cls({.name = "_orv.DelegationChain",
                                   .doc = "A root -> ... -> leaf chain of permission tokens on the gateway delegation "
                                          "channel.",
                                   .methods = chain_methods,
                                   .getset = chain_getset,
                                   .slots = chain_slots});

}  // namespace

// Lets other classes wrap a core chain they hold; DeviceEnrollment's `chain` getter returns its
// copy this way.
Ref new_delegation_chain(orv::identity::DelegationChain chain) { return make_chain(std::move(chain)); }

const Class<ChainValue>& delegation_chain_class() { return chain_cls; }

void register_delegation_chain(ModuleBuilder& m) { m.add_class(chain_cls); }

}  // namespace orv::py::identity
