// classify_mcp_server and lower_mcp_tool: pure computations over their
// arguments; the interpreter lock stays held.
#include "common/json_record.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/list_arguments.h"
#include "mcp/lowering.h"
#include "mcp/mcp_family.h"

namespace orv::py::mcp {
namespace {

namespace core = orv::mcp;

// Turns the append-style helper into an expression, so that quoted text can stand inside a
// message.
std::string debug_quoted(std::string_view s) {
  std::string out;
  json::append_debug_quoted(out, s);
  return out;
}

// Builds the error without throwing it, so the `throw` stays visible at the call site. The
// refusals that classify_mcp_server and lower_mcp_tool make themselves share this prefix.
Error mcp_error(std::string_view message) { return value_error("mcp: " + std::string(message)); }

std::vector<std::pair<std::string, std::string>> env_pairs(PyObject* obj) {
  // Adds the argument's name to a conversion failure inside, which would otherwise speak only of
  // the item.
  return with_argument_note("envs", [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for_each_item(obj, [&](PyObject* item) {
      // The type and length checks must come first, since PyTuple_GET_SIZE and PyTuple_GET_ITEM do
      // no checking of their own. A two-element list is refused, not converted.
      if (!PyTuple_Check(item)) throw not_instance_error(item, "tuple");
      const Py_ssize_t n = PyTuple_GET_SIZE(item);
      if (n != 2) {
        throw type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
      }
      // Name and value are both converted to strings, so a value that is not a str fails here even
      // if only the name matters to the classification.
      out.emplace_back(from_python<std::string>(PyTuple_GET_ITEM(item, 0)),
                       from_python<std::string>(PyTuple_GET_ITEM(item, 1)));
    });
    return out;
  });
}

Ref classify_mcp_server(PyObject*, Args& a) {
  const std::string program = a.get<std::string>(0);
  const std::vector<std::string> args = a.get<std::vector<std::string>>(1);
  const auto envs = env_pairs(a.raw(2));
  const std::optional<std::string> override_text = a.get<std::optional<std::string>>(3);
  const bool force = a.present(4) ? a.get<bool>(4) : false;
  // None and "detect" both end up as Detect. Labels are compared exactly, so "Detect" with a
  // capital is refused.
  core::CredentialOverride override_ = core::CredentialOverride::Detect;
  if (override_text) {
    if (*override_text == "credentialed") override_ = core::CredentialOverride::Credentialed;
    else if (*override_text == "no-credentials") override_ = core::CredentialOverride::NoCredentials;
    else if (*override_text != "detect") {
      throw mcp_error("unknown credential_override " + debug_quoted(*override_text) +
                      " (expected detect | credentialed | no-credentials)");
    }
  }
  auto status = core::classify_credentials(program, args, envs, override_, force);
  if (!status) throw mcp_error(status.error());
  const auto label = core::credential_status_label(*status);
  return to_python(std::string(label));
}

Ref lower_mcp_tool(PyObject*, Args& a) {
  const std::string tool_json = a.get<std::string>(0);
  const std::string server_version = a.get<std::string>(1);
  const std::string credential = a.get<std::string>(2);
  // Leaving the argument out is the same as passing "provider_local".
  const std::string substitutability = a.present(3) ? a.get<std::string>(3) : std::string(core::kProviderLocal);
  // The inputs are checked in turn: the tool entry, the credential label, then the
  // substitutability. With several bad ones, the first of these is reported.
  auto tool = core::read_mcp_tool(tool_json);
  if (!tool) throw mcp_error("invalid tools/list entry: " + tool.error().to_string());
  // Takes a status label of the sort classify_mcp_server returns, not one of that function's
  // override words: "detect" is not among the expected values.
  auto status = core::credential_status_from_label(credential);
  if (!status) {
    throw mcp_error("unknown credential_status " + debug_quoted(credential) +
                    " (expected credentialed | external_api | unknown | none)");
  }
  if (substitutability != core::kProviderLocal && substitutability != core::kProviderEquivalent) {
    throw mcp_error("unknown substitutability " + debug_quoted(substitutability) +
                    " (expected provider_local | provider_equivalent)");
  }
  core::LoweringContext ctx;
  ctx.server_version = server_version;
  ctx.credential_status = *status;
  // One flag is enough because the check above has left just two possible labels; not equivalent
  // means local.
  ctx.substitutable = substitutability == core::kProviderEquivalent;
  return to_python(core::lowered_tool_json(core::lower_tool_descriptor(*tool, ctx)));
}

// The part of the docstring up to "--" is the form from which CPython takes a function's text
// signature, so it must be kept in step with the argument positions read in the function.
const FunctionDecl kClassify{
    "classify_mcp_server",
    "classify_mcp_server(program, args, envs, credential_override=None, force=False)\n--\n\n"
    "The credential status label of a wrapped MCP server from how it is launched; only the names of the "
    "environment variables are looked at.",
    classify_mcp_server};
const FunctionDecl kLower{
    "lower_mcp_tool",
    "lower_mcp_tool(tool_json, server_version, credential_status, substitutability=\"provider_local\")\n--\n\n"
    "One tools/list entry in the mesh's discovery shape, as compact JSON with sorted keys.",
    lower_mcp_tool};

// No end marker is needed because the registration below loops over the array itself. It has
// static storage since CPython keeps a pointer to each definition for as long as the function
// lives.
PyMethodDef mcp_functions[] = {function<kClassify>(), function<kLower>()};

}  // namespace

void register_mcp_functions(ModuleBuilder& m) {
  // Taken by reference: a loop copy would be gone while the function object still pointed to it.
  for (PyMethodDef& def : mcp_functions) m.add_function(def);
}

}  // namespace orv::py::mcp
