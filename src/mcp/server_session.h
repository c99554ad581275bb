// A local MCP server published as one wrap session: its credential status
// is classified from its command, the server is started over its standard
// input and output, the tools it lists are lowered and served, and every
// bridged call goes to the server. Failures of the classification and of
// the server itself are the session's own errors ("credential
// classification: {}", "wrapped MCP server error: {}"); nothing is
// announced or served after one.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "mcp/session.h"
#include "mcp/stdio/stdio_invoker.h"

namespace orv::mcp {

struct WrappedServer {
  McpServerCommand command;
  CredentialOverride credential_override = CredentialOverride::Detect;
  bool force = false;
};

// The session keeps the server running as long as it serves. `config`'s
// invoker is replaced by the server's; the context's credential status by
// the classification's. The server runs on `runtime`.
asio::awaitable<Result<WrapSession, WrapError>> serve_wrapped_server(std::shared_ptr<mesh::MeshNode> node,
                                                                     WrappedServer server, LoweringContext context,
                                                                     WrapConfig config, Runtime& runtime);

}  // namespace orv::mcp
