// Mesh handles paired through the C face, for the C face's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "orv/orv.h"

namespace orv::capi::testing {

// `a` dials `b` while `b` accepts it: one session between the two handles
// (a second call makes a successor session).
inline void pair_mesh_handles(OrvMeshHandle* a, OrvMeshHandle* b) {
  char* key = nullptr;
  size_t key_len = 0;
  ASSERT_EQ(orv_mesh_public_key_hex(b, &key, &key_len), 0);
  const std::string b_addr = "127.0.0.1:" + std::to_string(b->node->local_addr().port());
  char* accepted = nullptr;
  size_t accepted_len = 0;
  int32_t accept_status = 1;
  std::thread t([&] { accept_status = orv_mesh_accept(b, orv_mesh_node_id(a), &accepted, &accepted_len); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the accept start reading
  const int32_t connected = orv_mesh_connect(a, b_addr.c_str(), key, orv_mesh_node_id(b));
  t.join();
  orv_free_string(accepted);
  orv_free_string(key);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(accept_status, 0);
}

}  // namespace orv::capi::testing
