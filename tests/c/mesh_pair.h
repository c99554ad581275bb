/* What the C test programs need to pair two mesh nodes on the loopback: a
 * free port to bind one to, and an accept run on a thread of its own while
 * the other node dials. */
#ifndef ORV_TESTS_C_MESH_PAIR_H
#define ORV_TESTS_C_MESH_PAIR_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <orv/orv.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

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

#endif
