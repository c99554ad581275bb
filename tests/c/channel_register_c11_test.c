/* Channel registration by name and visibility from strict C11: a channel the
 * publisher registered with orv_register_channel takes subscribers, one it
 * has not is refused; every failure of the registration is 99 and registers
 * nothing; and the counted reference to the node's channel table outlives
 * the handle it came from. */
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>

#include "check.h"
#include "mesh_pair.h"

static const char* const kPsk = "cc3b66b6cbafce69b4a328aee349271caa670adbaea42336866ff71b65ea6b60";

static OrvMeshHandle* new_node(unsigned port) {
  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:%u\",\"psk_hex\":\"%s\"}", port, kPsk);
  OrvMeshHandle* h = NULL;
  CHECK(orv_mesh_new(doc, &h) == 0 && h != NULL, "make a node on port %u", port);
  return h;
}

/* The subscriber dials the publisher; both start. */
static int32_t connect_nodes(OrvMeshHandle* publisher, unsigned publisher_port, OrvMeshHandle* subscriber) {
  char* key = NULL;
  size_t key_len = 0;
  if (orv_mesh_public_key_hex(publisher, &key, &key_len) != 0) return -1;
  char addr[32];
  snprintf(addr, sizeof addr, "127.0.0.1:%u", publisher_port);
  struct Accept a = {publisher, orv_mesh_node_id(subscriber), -1};
  pthread_t thread;
  if (pthread_create(&thread, NULL, accept_peer, &a) != 0) {
    orv_free_string(key);
    return -1;
  }
  int32_t rc = orv_mesh_connect(subscriber, addr, key, orv_mesh_node_id(publisher));
  pthread_join(thread, NULL);
  orv_free_string(key);
  if (rc != 0) return rc;
  if (a.rc != 0) return a.rc;
  if (orv_mesh_start(publisher) != 0 || orv_mesh_start(subscriber) != 0) return -1;
  return 0;
}

static void registration_refusals(OrvMeshHandle* pub) {
  struct Case {
    OrvMeshHandle* handle;
    const char* name;
    uint32_t visibility;
    const char* what;
  };
  const struct Case cases[] = {
      {NULL, "news", 0, "a NULL handle"},
      {pub, NULL, 0, "a NULL name"},
      {pub, "news", 4, "visibility code 4"},
      {pub, "news", UINT32_MAX, "the largest visibility code"},
      {pub, "", 0, "an empty name"},
      {pub, "/news", 0, "a leading slash"},
      {pub, "news/", 0, "a trailing slash"},
      {pub, "a//b", 0, "two slashes in a row"},
      {pub, "\xff", 0, "a name that is not UTF-8"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const struct Case* c = &cases[i];
    CHECK(orv_register_channel(c->handle, c->name, c->visibility) == 99, "%s gives 99", c->what);
  }
}

int main(void) {
  const unsigned pub_port = free_port();
  OrvMeshHandle* pub = new_node(pub_port);
  OrvMeshHandle* sub = new_node(free_port());
  if (pub == NULL || sub == NULL) return 1;
  const int32_t connected = connect_nodes(pub, pub_port, sub);
  CHECK(connected == 0, "connect and start the two nodes: %d", (int)connected);
  const uint64_t pub_id = orv_mesh_node_id(pub);

  registration_refusals(pub);
  /* Nothing those calls tried is registered: the node's channel table is
   * there from the start and empty, so the channel is unknown. */
  CHECK(orv_mesh_subscribe_channel(sub, pub_id, "news") == -115, "a channel nobody registered is unknown");

  for (uint32_t code = 0; code < 4; ++code) {
    char name[16];
    snprintf(name, sizeof name, "chan%u", (unsigned)code);
    CHECK(orv_register_channel(pub, name, code) == 0, "register %s with code %u", name, (unsigned)code);
  }
  CHECK(orv_register_channel(pub, "news", 0) == 0, "register news as global");
  CHECK(orv_register_channel(pub, "news", 0) == 0, "registering the same name again replaces it");
  CHECK(orv_mesh_subscribe_channel(sub, pub_id, "news") == 0, "a registered channel takes the subscriber");
  CHECK(orv_mesh_subscribe_channel(sub, pub_id, "chan0") == 0, "a global channel registered by code");
  CHECK(orv_mesh_subscribe_channel(sub, pub_id, "other") == -115, "a name it has not registered is refused");

  /* The channel table outlives the handle through its own reference. */
  ChannelRegistryRef* table = orv_mesh_channel_configs_arc_clone(pub);
  CHECK(table != NULL, "a reference to the channel table");
  CHECK(orv_mesh_channel_configs_arc_clone(NULL) == NULL, "no reference from a NULL handle");
  orv_mesh_channel_configs_arc_free(NULL);

  CHECK(orv_mesh_shutdown(sub) == 0 && orv_mesh_shutdown(pub) == 0, "shut both nodes down");
  orv_mesh_free(sub);
  orv_mesh_free(pub);
  CHECK(orv_register_channel(pub, "later", 0) == 99, "a closed handle gives 99");
  CHECK(orv_mesh_channel_configs_arc_clone(pub) == NULL, "no reference from a closed handle");
  orv_mesh_channel_configs_arc_free(table);

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
