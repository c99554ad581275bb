// Org-protected calls of the four shapes on a bound org client: plan the
// call, sign an admission proof bound to this exact request and call id,
// send it once to the chosen provider, and give failures their org form.
// A protected call always has a finite lifetime (300 s when none is given).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "mesh/rpc/mesh_rpc.h"
#include "sdk/org_client.h"

namespace orv::sdk {

// The REQUEST finalizer that attaches the admission header of `intent`
// (shape 0 unary, 1 server-streaming, 2 client-streaming, 3 duplex).
std::function<Result<void, std::string>(uint64_t, rpc::RpcRequestEnvelope&)> org_admission_finalizer(
    std::shared_ptr<mesh::MeshNode> node, const OrgProofIntent& intent, uint8_t shape);

// One unary call; the reply body, or the org error. Never waits past 300 s.
asio::awaitable<Result<std::vector<uint8_t>, OrgError>> org_call(const OrgClient& client, const mesh::MeshRpc& rpc,
                                                                 std::string service, std::vector<uint8_t> request);

// One unary call to a subnet-exported service, its provider found on the
// public plane through its verified owner org; sent exactly once, with the
// same proof as org_call and the same 300 s bound.
asio::awaitable<Result<std::vector<uint8_t>, OrgError>> org_call_exported(const OrgClient& client,
                                                                          const mesh::MeshRpc& rpc,
                                                                          std::string service,
                                                                          std::vector<uint8_t> request);

asio::awaitable<Result<mesh::RpcStream, OrgError>> org_call_streaming(const OrgClient& client,
                                                                      const mesh::MeshRpc& rpc, std::string service,
                                                                      std::vector<uint8_t> request,
                                                                      uint64_t deadline_ms, uint64_t cancel_token);
asio::awaitable<Result<mesh::ClientStreamCall, OrgError>> org_call_client_stream(const OrgClient& client,
                                                                                 const mesh::MeshRpc& rpc,
                                                                                 std::string service,
                                                                                 uint64_t deadline_ms,
                                                                                 uint64_t cancel_token);
asio::awaitable<Result<mesh::DuplexCall, OrgError>> org_call_duplex(const OrgClient& client, const mesh::MeshRpc& rpc,
                                                                    std::string service, uint64_t deadline_ms,
                                                                    uint64_t cancel_token);

}  // namespace orv::sdk
