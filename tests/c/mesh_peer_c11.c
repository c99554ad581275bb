/* A mesh node in strict C11, driven line by line from standard input, for
 * the two-process tests: argv[1] is the orv_mesh_new document. On start it
 * prints "ready <node_id> <public key hex> <entity id hex>", then answers
 * each command with one line:
 *   accept <peer node id>               -> "accepted <addr>" | "error <code>"
 *   connect <addr> <key hex> <node id>  -> "connected" | "error <code>"
 *   start | shutdown                    -> "started <code>" | "shutdown <code>"
 *   recv <shard> <limit>                -> "events <json>" | "error <code>"
 *   register <json without blanks>      -> "registered <code>"
 *   subscribe|unsubscribe <pub> <chan>  -> "subscribed <code>" | "unsubscribed <code>"
 *   subscribe_token <pub> <chan> <hex>  -> "subscribed <code>"
 *   publish <chan> <text> [<options>]   -> "report <json>" | "error <code>"
 *   quit                                -> frees the handle and exits 0 */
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
    char cmd[32] = {0}, a[512] = {0}, b[512] = {0}, c[512] = {0};
    const int n = sscanf(line, "%31s %511s %511s %511s", cmd, a, b, c);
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
    } else if (strcmp(cmd, "register") == 0 && n == 2) {
      reply("registered %lld", NULL, orv_mesh_register_channel(mesh, a));
    } else if (strcmp(cmd, "subscribe") == 0 && n == 3) {
      reply("subscribed %lld", NULL, orv_mesh_subscribe_channel(mesh, strtoull(a, NULL, 10), b));
    } else if (strcmp(cmd, "unsubscribe") == 0 && n == 3) {
      reply("unsubscribed %lld", NULL, orv_mesh_unsubscribe_channel(mesh, strtoull(a, NULL, 10), b));
    } else if (strcmp(cmd, "subscribe_token") == 0 && n == 4) {
      uint8_t token[256];
      const size_t len = strlen(c) / 2;
      for (size_t i = 0; i < len && i < sizeof token; ++i) sscanf(c + 2 * i, "%2hhx", &token[i]);
      reply("subscribed %lld", NULL,
            orv_mesh_subscribe_channel_with_token(mesh, strtoull(a, NULL, 10), b, token, (ptrdiff_t)len));
    } else if (strcmp(cmd, "publish") == 0 && n >= 3) {
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_publish(mesh, a, (const uint8_t*)b, (ptrdiff_t)strlen(b), n == 4 ? c : NULL, &json, &len);
      if (rc == 0) {
        reply("report %s", json, 0);
        orv_free_string(json);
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
