/* A mesh node in strict C11, driven line by line from standard input, for
 * the two-process tests: argv[1] is the orv_mesh_new document. On start it
 * prints "ready <node_id> <public key hex> <entity id hex>", then answers
 * each command with one line:
 *   accept <peer node id>               -> "accepted <addr>" | "error <code>"
 *   connect <addr> <key hex> <node id>  -> "connected" | "error <code>"
 *   start | shutdown                    -> "started <code>" | "shutdown <code>"
 *   recv <shard> <limit>                -> "events <json>" | "error <code>"
 *   announce <capability document>      -> "announced <code>"
 *   find <filter document>              -> "nodes <json>" | "error <code>"
 *   best <requirement document>         -> "best <found> <node id>" | "error <code>"
 *   quit                                -> frees the handle and exits 0
 * Documents are compact JSON without blanks. */
#include <inttypes.h>
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void reply(const char* fmt, const char* text, long long code) {
  if (text != NULL)
    printf(fmt, text);
  else
    printf(fmt, code);
  putchar('\n');
  fflush(stdout);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s '<mesh document>'\n", argv[0]);
    return 2;
  }
  OrvMeshHandle* mesh = NULL;
  int32_t rc = orv_mesh_new(argv[1], &mesh);
  if (rc != 0) {
    printf("error %d\n", (int)rc);
    return 1;
  }
  char* key = NULL;
  size_t key_len = 0;
  uint8_t entity[32];
  if (orv_mesh_public_key_hex(mesh, &key, &key_len) != 0 || orv_mesh_entity_id(mesh, entity) != 0) {
    printf("error ids\n");
    return 1;
  }
  printf("ready %" PRIu64 " %s ", orv_mesh_node_id(mesh), key);
  for (int i = 0; i < 32; ++i) printf("%02x", entity[i]);
  putchar('\n');
  fflush(stdout);
  orv_free_string(key);

  char line[1024];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char cmd[32] = {0}, a[256] = {0}, b[256] = {0}, c[64] = {0};
    const int n = sscanf(line, "%31s %255s %255s %63s", cmd, a, b, c);
    if (n < 1) continue;
    if (strcmp(cmd, "accept") == 0 && n == 2) {
      char* addr = NULL;
      size_t len = 0;
      rc = orv_mesh_accept(mesh, strtoull(a, NULL, 10), &addr, &len);
      if (rc == 0) {
        reply("accepted %s", addr, 0);
        orv_free_string(addr);
      } else {
        reply("error %lld", NULL, rc);
      }
    } else if (strcmp(cmd, "connect") == 0 && n == 4) {
      rc = orv_mesh_connect(mesh, a, b, strtoull(c, NULL, 10));
      if (rc == 0)
        reply("%s", "connected", 0);
      else
        reply("error %lld", NULL, rc);
    } else if (strcmp(cmd, "start") == 0) {
      reply("started %lld", NULL, orv_mesh_start(mesh));
    } else if (strcmp(cmd, "shutdown") == 0) {
      reply("shutdown %lld", NULL, orv_mesh_shutdown(mesh));
    } else if (strcmp(cmd, "recv") == 0 && n == 3) {
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_recv_shard(mesh, (uint16_t)strtoul(a, NULL, 10), (uint32_t)strtoul(b, NULL, 10), &json, &len);
      if (rc == 0) {
        reply("events %s", json, 0);
        orv_free_string(json);
      } else {
        reply("error %lld", NULL, rc);
      }
    } else if (strcmp(cmd, "announce") == 0 && n == 2) {
      reply("announced %lld", NULL, orv_mesh_announce_capabilities(mesh, a));
    } else if (strcmp(cmd, "find") == 0 && n == 2) {
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_find_nodes(mesh, a, &json, &len);
      if (rc == 0) {
        reply("nodes %s", json, 0);
        orv_free_string(json);
      } else {
        reply("error %lld", NULL, rc);
      }
    } else if (strcmp(cmd, "best") == 0 && n == 2) {
      uint64_t id = 0;
      int32_t found = 0;
      rc = orv_mesh_find_best_node(mesh, a, &id, &found);
      if (rc == 0) {
        printf("best %d %" PRIu64 "\n", (int)found, id);
        fflush(stdout);
      } else {
        reply("error %lld", NULL, rc);
      }
    } else if (strcmp(cmd, "quit") == 0) {
      break;
    } else {
      reply("unknown %s", cmd, 0);
    }
  }
  orv_mesh_free(mesh);
  return 0;
}
