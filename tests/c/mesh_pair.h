/* What the C test programs need to pair two mesh nodes on the loopback: a
 * free port to bind one to, an accept run on a thread of its own while the
 * other node dials, and a second node connected to a started one and started
 * itself (what a test needs before it can open a stream). */
#ifndef ORV_TESTS_C_MESH_PAIR_H
#define ORV_TESTS_C_MESH_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "check.h"

/* A port free on the loopback just now, for a node that must be dialled. */
static unsigned free_port(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  unsigned port = 0;
  if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0) {
    port = ntohs(a.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

struct Accept {
  OrvMeshHandle* node;
  uint64_t peer_id;
  int32_t rc;
};

/* A thread body: `node` accepts the handshake of `peer_id`. */
static void* accept_peer(void* arg) {
  struct Accept* a = arg;
  char* addr = NULL;
  size_t len = 0;
  a->rc = orv_mesh_accept(a->node, a->peer_id, &addr, &len);
  orv_free_string(addr);
  return NULL;
}

/* A new node that `mesh` has connected to and that has been started; NULL
 * when it could not be made (the failure is CHECKed). */
static inline OrvMeshHandle* connected_peer(OrvMeshHandle* mesh) {
  char doc[256];
  snprintf(doc, sizeof doc,
           "{\"bind_addr\":\"127.0.0.1:%u\",\"psk_hex\":"
           "\"cc3b66b6cbafce69b4a328aee349271caa670adbaea42336866ff71b65ea6b60\"}",
           free_port());
  OrvMeshHandle* peer = NULL;
  CHECK(orv_mesh_new(doc, &peer) == 0, "make the peer node");
  if (peer == NULL) return NULL;
  char* key = NULL;
  size_t key_len = 0;
  CHECK(orv_mesh_public_key_hex(peer, &key, &key_len) == 0, "the peer's key");
  const char* at = strstr(doc, "127.0.0.1:");
  char addr[32];
  snprintf(addr, sizeof addr, "%.*s", (int)strcspn(at, "\""), at);
  struct Accept a = {peer, orv_mesh_node_id(mesh), -1};
  pthread_t thread;
  if (pthread_create(&thread, NULL, accept_peer, &a) != 0) return peer;
  int32_t rc = orv_mesh_connect(mesh, addr, key, orv_mesh_node_id(peer));
  pthread_join(thread, NULL);
  orv_free_string(key);
  CHECK(rc == 0 && a.rc == 0, "connect the peer: %d, accept %d", (int)rc, (int)a.rc);
  CHECK(orv_mesh_start(peer) == 0, "start the peer");
  return peer;
}

#endif
