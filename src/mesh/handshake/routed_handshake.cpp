// Handshakes that arrive behind a route header: the answer to a routed
// connect of this node, or a peer's message 1 that this node answers as
// responder, registers (with the routed supersession rules) and greets from
// a task of its own, which rolls the registration back when the answer
// cannot be sent.
#include "common/async.h"
#include "mesh/mesh_node.h"
#include "common/le.h"

namespace orv::mesh {

OneShot<NodeHandshakes::RoutedAnswer> NodeHandshakes::expect_routed_answer(uint32_t target_low,
                                                                          wire::NoiseHandshake initiator) {
  RoutedWait wait{std::make_shared<wire::NoiseHandshake>(std::move(initiator)), std::make_shared<std::mutex>(), {}};
  auto answer = wait.answer;
  if (auto previous = state_.routed_handshakes_.remove(target_low)) previous->answer.close();
  state_.routed_handshakes_.insert(target_low, std::move(wait));
  return answer;
}

void NodeHandshakes::forget_routed_answer(uint32_t target_low) {
  if (auto w = state_.routed_handshakes_.remove(target_low)) w->answer.close();
}

void NodeHandshakes::handle_handshake_init(const wire::ParsedPacket& packet, const RouteHeader& header,
                                           const PeerEndpoint& source) {
  const auto message = packet.payload.span();
  // The answer to this node's own routed connect. The entry goes only with
  // a frame that reads as its message 2: a message 1 that the peer sent in a
  // connect of its own at the same time is answered below instead of
  // aborting this node's connect.
  if (auto wait = state_.routed_handshakes_.get(header.source)) {
    std::optional<wire::SessionKeys> keys;
    {
      std::lock_guard lock(*wait->mu);
      if (!wait->initiator->is_finished() &&
          state_.initiator_budget_->allow(source.is_direct() ? source.direct_addr() : source.relay().relay)) {
        node_.counters_.initiator_noise_reads.fetch_add(1, std::memory_order_relaxed);
        if (wait->initiator->read_message(message)) {
          auto finished = wait->initiator->finish();
          if (finished) keys = std::move(*finished);
        }
      }
    }
    if (keys) {
      state_.routed_handshakes_.remove_if(header.source, [&](const RoutedWait& w) { return w.mu == wait->mu; });
      wait->answer.set(RoutedAnswer{std::move(keys), header.hops, {}});
      return;
    }
  }

  if (message.size() < 32) return;
  const SocketAddr budget_key = source.is_direct() ? source.direct_addr() : source.relay().relay;
  if (!state_.responder_budget_->allow(budget_key)) {
    node_.counters_.handshake_paced_drops.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto built =
      wire::NoiseHandshake::build_responder(node_.config_.psk.span(), node_.static_keypair_.private_key.span(),
                                            handshake_prologue(header.source, node_.node_id_));
  if (!built) return;
  Key32 first_message_key;
  std::copy_n(message.begin(), 32, first_message_key.begin());
  node_.counters_.responder_noise_reads.fetch_add(1, std::memory_order_relaxed);
  auto payload = built->read_message(message);
  if (!payload) {
    node_.counters_.handshake_decrypt_failures.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (payload->size() < 8) return;
  const uint64_t initiator = le::u64(payload->data());
  if (uint32_t(initiator) != header.source) return;
  auto message2 = built->write_message({});
  if (!message2) return;
  auto keys = built->finish();
  if (!keys) return;

  RouteHeader answer_header;
  answer_header.source = uint32_t(node_.node_id_);
  answer_header.destination = initiator;
  auto answer = route_wrapped(answer_header, handshake_datagram(*message2));

  auto registration = node_.sessions().register_routed_session(initiator, source, first_message_key, *keys, header);
  if (!registration.registered) return;
  // The route as the registration left it: a route learnt before this
  // message 1 may lead to a neighbour the initiator no longer uses.
  PeerEndpoint reply_to = source;
  if (auto hop = node_.sessions().routes().best(initiator)) reply_to = hop->next_hop;
  spawn(post_handshake_task(node_.weak_from_this(), std::move(answer), reply_to, initiator, source,
                            std::move(registration), header.hops == 0));
}

asio::awaitable<void> NodeHandshakes::post_handshake_task(std::weak_ptr<MeshNode> weak, wire::SharedBytes answer,
                                                          PeerEndpoint reply_to, uint64_t peer_node_id,
                                                          PeerEndpoint source, RoutedRegistration registration,
                                                          bool direct_first_message) {
  std::shared_ptr<wire::Transport> transport;
  if (auto node = weak.lock()) transport = node->transport_;
  if (!transport) co_return;
  auto sent = co_await transport->send_to_peer(reply_to, std::move(answer));
  auto node = weak.lock();
  if (!node) co_return;
  if (!sent) {
    // Undone, so the initiator's next message 1 is handled as new.
    node->sessions().roll_back_routed(peer_node_id, source, registration);
    co_return;
  }
  node->sessions().liveness().record_heard(peer_node_id, source, registration.session_id);
  if (node->is_shut_down()) co_return;
  // A peer behind a relay circuit learns of this node's neighbourhood from
  // its pingwave; one that came straight from its socket gets it with the
  // heartbeats.
  if (!source.is_direct()) node->discovery().trigger_pingwave(false);
  node->discovery().schedule_announcement_to_peer(peer_node_id);
  node.reset();
  if (direct_first_message) co_await NodeDiscovery::announcement_catch_up(weak, peer_node_id);
}

}  // namespace orv::mesh
