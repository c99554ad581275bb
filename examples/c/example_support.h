/* What the C examples share: failing with a message, removing a temporary
 * directory, a fresh pre-shared key, a free loopback UDP port, and the
 * accept/connect dance that pairs two mesh nodes of one process. Everything
 * here is ordinary host code, not part of the library. */
#ifndef ORV_EXAMPLES_EXAMPLE_SUPPORT_H
#define ORV_EXAMPLES_EXAMPLE_SUPPORT_H

#include <netinet/in.h>
#include <orv/orv.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Ends the example with a message naming what failed and its status code;
 * the codes are listed where the header declares each function. */
static inline void fail(const char* what, long long status) {
  fprintf(stderr, "example failed: %s (status %lld)\n", what, status);
  exit(1);
}

/* The examples' temporary directories are made by mkdtemp below /tmp. */
static inline void remove_temp_dir(const char* dir) {
  char rm[96];
  snprintf(rm, sizeof rm, "rm -rf '%s'", dir);
  if (system(rm) != 0) fail("removing the temporary directory", -1);
}

/* Every node of one mesh is built with the same 32-byte pre-shared key. */
static inline void random_psk_hex(char out[65]) {
  uint8_t key[32];
  FILE* f = fopen("/dev/urandom", "rb");
  if (f == NULL || fread(key, 1, sizeof key, f) != sizeof key) fail("reading /dev/urandom", -1);
  fclose(f);
  for (int i = 0; i < 32; ++i) snprintf(out + 2 * i, 3, "%02x", key[i]);
}

/* The C face has no call that reads back the port a node bound to, so a
 * node that others dial is given a port picked here. */
static inline int free_udp_port(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0)
    fail("finding a free UDP port", -1);
  close(fd);
  return ntohs(a.sin_port);
}

/* A node on 127.0.0.1:<port>; port 0 for a node that only dials out. */
static inline OrvMeshHandle* new_node(const char* psk_hex, int port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"%s\"}", port, psk_hex);
  OrvMeshHandle* node = NULL;
  int32_t rc = orv_mesh_new(doc, &node);
  if (rc != 0) fail("orv_mesh_new", rc);
  return node;
}

struct accept_job {
  OrvMeshHandle* responder;
  uint64_t initiator_id;
  int32_t status;
};

static inline void* run_accept(void* arg) {
  struct accept_job* job = (struct accept_job*)arg;
  char* addr = NULL;
  size_t len = 0;
  job->status = orv_mesh_accept(job->responder, job->initiator_id, &addr, &len);
  orv_free_string(addr);
  return NULL;
}

/* Pairs two unstarted nodes. The responder must accept the initiator by node
 * id before it starts; the initiator needs the responder's address, static
 * public key and node id. orv_mesh_accept blocks until the handshake is done,
 * so it runs on a thread while this one connects. */
static inline void pair_nodes(OrvMeshHandle* responder, const char* responder_addr, OrvMeshHandle* initiator) {
  struct accept_job job = {responder, orv_mesh_node_id(initiator), -1};
  pthread_t t;
  if (pthread_create(&t, NULL, run_accept, &job) != 0) fail("pthread_create", -1);
  char* key = NULL;
  size_t key_len = 0;
  int32_t rc = orv_mesh_public_key_hex(responder, &key, &key_len);
  if (rc != 0) fail("orv_mesh_public_key_hex", rc);
  rc = orv_mesh_connect(initiator, responder_addr, key, orv_mesh_node_id(responder));
  orv_free_string(key);
  pthread_join(t, NULL);
  if (rc != 0) fail("orv_mesh_connect", rc);
  if (job.status != 0) fail("orv_mesh_accept", job.status);
}

/* Two started nodes of one mesh on loopback, paired: `responder` is dialled
 * (at the address written to `responder_addr`), `initiator` dials it. */
static inline void start_two_nodes(OrvMeshHandle** responder, char responder_addr[32], OrvMeshHandle** initiator) {
  char psk[65];
  random_psk_hex(psk);
  /* The responder needs a port the other side can be told; the initiator
   * only dials out. */
  const int port = free_udp_port();
  snprintf(responder_addr, 32, "127.0.0.1:%d", port);
  *responder = new_node(psk, port);
  *initiator = new_node(psk, 0);
  /* Peers are accepted before start(): a started node refuses to accept. */
  pair_nodes(*responder, responder_addr, *initiator);
  if (orv_mesh_start(*responder) != 0 || orv_mesh_start(*initiator) != 0) fail("orv_mesh_start", -1);
}

#endif
