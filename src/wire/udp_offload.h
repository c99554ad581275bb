// Whether a transport batches datagrams through the kernel's UDP offloads.
#pragma once

namespace orv::wire {

struct TransportOptions {
  // Use GSO and GRO where the kernel offers them; off only to test the
  // plain path on a kernel that has them.
  bool udp_offload = true;
};

// What the kernel offered at bind, and whether GSO is still in use.
struct UdpOffload {
  bool gso = false;
  bool gro = false;
};

}  // namespace orv::wire
