// Serves "fold.query" and "aggregator.registry" with the scripted answers
// of rpc_clients/test_services.h from a node of its own process, beside a
// second node that serves nothing: the server side of the C clients'
// cross-process test. argv[1] is the pre-shared key in hex. Prints
//   ready <node id> <key hex> <addr> <bare node id> <bare key hex> <bare addr>
// then answers one line per command:
//   peer <node id>  -> "served" once that node is paired with both and both serve
//   count           -> "<fold requests> <summarize-now> <registry requests> <cancels>"
//   stop            -> "stopped" after the serving node shut down
//   quit            -> exits
#include <iostream>
#include <sstream>
#include <thread>

#include "common/hex.h"
#include "mesh/test_support.h"
#include "rpc_clients/test_services.h"

using namespace orv;
using namespace orv::rpc::testing;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto psk_bytes = hex::decode(argv[1]);
  if (!psk_bytes || psk_bytes->size() != 32) return 2;
  SecretKey32 psk;
  std::copy(psk_bytes->begin(), psk_bytes->end(), psk.span().begin());
  mesh::testing::TestRuntime rt;
  auto server = mesh::testing::build(rt, mesh::testing::test_config(psk));
  auto bare = mesh::testing::build(rt, mesh::testing::test_config(psk));
  auto counters = std::make_shared<ServiceCounters>();
  std::cout << "ready " << server->node_id() << ' ' << hex::encode(server->static_public_key()) << ' '
            << mesh::testing::loopback(server).to_string() << ' ' << bare->node_id() << ' '
            << hex::encode(bare->static_public_key()) << ' ' << mesh::testing::loopback(bare).to_string()
            << std::endl;
  std::vector<mesh::ServeHandle> handles;
  bool stopped = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "peer") {
      uint64_t peer = 0;
      in >> peer;
      std::optional<mesh::MeshResult<SocketAddr>> a, b;
      std::thread ta([&] { a = rt.block_on(server->handshakes().accept(peer)); });
      std::thread tb([&] { b = rt.block_on(bare->handshakes().accept(peer)); });
      ta.join();
      tb.join();
      if (!a || !*a || !b || !*b) {
        std::cout << "error pairing" << std::endl;
        continue;
      }
      server->start(rt.runtime());
      bare->start(rt.runtime());
      mesh::MeshRpc rpc(server);
      for (auto& [service, handler] : {std::pair{rpc::kFoldQueryService, fold_query_handler(counters)},
                                       std::pair{rpc::kRegistryService, registry_handler(counters)}}) {
        auto served = rt.block_on([](mesh::MeshRpc r, std::string s, rpc::RpcHandler h)
                                      -> asio::awaitable<Result<mesh::ServeHandle, rpc::ServeError>> {
          co_return r.serve(std::move(s), std::move(h));
        }(rpc, std::string(service), handler));
        if (!served) return 3;
        handles.push_back(std::move(*served));
      }
      std::cout << "served" << std::endl;
    } else if (command == "count") {
      std::cout << counters->fold_requests << ' ' << counters->summarize_now_requests << ' '
                << counters->registry_requests << ' ' << counters->cancels << std::endl;
    } else if (command == "stop") {
      handles.clear();
      rt.block_on(server->shutdown());
      stopped = true;
      std::cout << "stopped" << std::endl;
    } else if (command == "quit") {
      break;
    }
  }
  handles.clear();
  if (!stopped) rt.block_on(server->shutdown());
  rt.block_on(bare->shutdown());
  return 0;
}
