// Whether a transport batches datagrams through the kernel's UDP offloads.
#pragma once

namespace orv::wire {

struct TransportOptions {
  // Use GSO and GRO where the kernel offers them; off only to test the
  // plain path on a kernel that has them.
  bool udp_offload = true;
  // Keep the socket out of the runtime's reactor: a thread of the
  // transport's own waits on it, hands what arrives to the receiver set with
  // Transport::set_receiver and wakes the tasks that wait for room or for a
  // datagram. Every arrival then wakes that one thread only, instead of
  // whichever runtime thread the reactor picks.
  bool own_receive_thread = false;
};

// What the kernel offered at bind, and whether GSO is still in use.
struct UdpOffload {
  bool gso = false;
  bool gro = false;
};

}  // namespace orv::wire
