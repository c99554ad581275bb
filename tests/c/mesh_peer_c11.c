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
 *   announce <capability document>      -> "announced <code>"
 *   find <filter document>              -> "nodes <json>" | "error <code>"
 *   best <requirement document>         -> "best <found> <node id>" | "error <code>"
 *   island <island record document>     -> "island <code> <peer count>"
 *   match <criteria document>           -> "islands <code> [<id>,...]"
 *   reserve <island> <until us>         -> "reserved <code> <outcome>"
 *   release <island>                    -> "released <code> <outcome>"
 *   quit                                -> frees the handle and exits 0
 * Streams (slot 0..7 holds one stream handle):
 *   open <slot> <peer> <stream> <json>  -> "opened <code>" (json "-": defaults)
 *   send <slot> <count> <size> [retries|blocking]
 *                                       -> "sent <code>" ("sent -118 <size> <limit>")
 *   stream <slot> <events> <seed>       -> "streamed <code>": numbered events of
 *                                          mixed sizes, 20 a batch, blocking sends
 *   close <slot>                        -> "closed <code>"
 *   stats <peer> <stream>               -> "stats <json>"
 * Documents are compact JSON without blanks. */
#include <inttypes.h>
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kSlots = 8 };

/* 4-byte little-endian index, then filler up to `size` bytes. */
static void fill_event(uint8_t* buf, size_t size, uint32_t index) {
  for (size_t i = 0; i < size; ++i) buf[i] = (uint8_t)(index + i);
  if (size >= 4) {
    buf[0] = (uint8_t)index;
    buf[1] = (uint8_t)(index >> 8);
    buf[2] = (uint8_t)(index >> 16);
    buf[3] = (uint8_t)(index >> 24);
  }
}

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

  OrvMeshStreamHandle* slots[kSlots] = {0};
  static uint8_t bufs[20][8200];
  char line[1024];
  while (fgets(line, sizeof line, stdin) != NULL) {
    char cmd[32] = {0}, a[512] = {0}, b[512] = {0}, c[512] = {0}, d[256] = {0};
    const int n = sscanf(line, "%31s %511s %511s %511s %255s", cmd, a, b, c, d);
    if (n < 1) continue;
    const unsigned slot = (unsigned)strtoul(a, NULL, 10) % kSlots;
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
    } else if (strcmp(cmd, "open") == 0 && n == 5) {
      OrvMeshStreamHandle* h = NULL;
      rc = orv_mesh_open_stream(mesh, strtoull(b, NULL, 10), strtoull(c, NULL, 10), strcmp(d, "-") == 0 ? NULL : d,
                                &h);
      if (rc == 0) {
        if (slots[slot] != NULL) orv_mesh_stream_free(slots[slot]);
        slots[slot] = h;
      }
      reply("opened %lld", NULL, rc);
    } else if (strcmp(cmd, "send") == 0 && n >= 4) {
      const size_t count = strtoul(b, NULL, 10) > 20 ? 20 : strtoul(b, NULL, 10);
      const size_t size = strtoul(c, NULL, 10) > 8200 ? 8200 : strtoul(c, NULL, 10);
      const uint8_t* ptrs[20];
      ptrdiff_t lens[20];
      for (size_t i = 0; i < count; ++i) {
        fill_event(bufs[i], size, (uint32_t)i);
        ptrs[i] = bufs[i];
        lens[i] = (ptrdiff_t)size;
      }
      size_t bad = 0, limit = 0;
      if (n == 5 && strcmp(d, "blocking") == 0)
        rc = orv_mesh_send_blocking(slots[slot], ptrs, lens, count, mesh, &bad, &limit);
      else if (n == 5)
        rc = orv_mesh_send_with_retry(slots[slot], ptrs, lens, count, (uint32_t)strtoul(d, NULL, 10), mesh, &bad,
                                      &limit);
      else
        rc = orv_mesh_send(slots[slot], ptrs, lens, count, mesh, &bad, &limit);
      if (rc == -118)
        printf("sent -118 %zu %zu\n", bad, limit), fflush(stdout);
      else
        reply("sent %lld", NULL, rc);
    } else if (strcmp(cmd, "stream") == 0 && n == 4) {
      const uint32_t total = (uint32_t)strtoul(b, NULL, 10);
      uint32_t seed = (uint32_t)strtoul(c, NULL, 10) | 1u;
      rc = 0;
      for (uint32_t i = 0; i < total && rc == 0;) {
        const uint8_t* ptrs[20];
        ptrdiff_t lens[20];
        size_t count = 0;
        for (; count < 20 && i < total; ++count, ++i) {
          seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
          const size_t size = 4 + seed % 1500;
          fill_event(bufs[count], size, i);
          ptrs[count] = bufs[count];
          lens[count] = (ptrdiff_t)size;
        }
        rc = orv_mesh_send_blocking(slots[slot], ptrs, lens, count, mesh, NULL, NULL);
      }
      reply("streamed %lld", NULL, rc);
    } else if (strcmp(cmd, "close") == 0 && n == 2) {
      rc = slots[slot] == NULL ? -1 : orv_mesh_close_stream(slots[slot]);
      slots[slot] = NULL;
      reply("closed %lld", NULL, rc);
    } else if (strcmp(cmd, "stats") == 0 && n == 3) {
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_stream_stats(mesh, strtoull(a, NULL, 10), strtoull(b, NULL, 10), &json, &len);
      if (rc == 0) {
        reply("stats %s", json, 0);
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
    } else if (strcmp(cmd, "island") == 0 && n == 2) {
      uint64_t peers = 0;
      rc = orv_mesh_publish_island_topology(mesh, a, &peers);
      printf("island %d %" PRIu64 "\n", (int)rc, peers);
      fflush(stdout);
    } else if (strcmp(cmd, "match") == 0 && n == 2) {
      uint64_t ids[64];
      size_t count = 0;
      rc = orv_mesh_match_islands(mesh, a, ids, 64, &count);
      printf("islands %d [", (int)rc);
      for (size_t i = 0; rc == 0 && i < count && i < 64; ++i) printf(i ? ",%" PRIu64 : "%" PRIu64, ids[i]);
      printf("]\n");
      fflush(stdout);
    } else if (strcmp(cmd, "reserve") == 0 && n == 3) {
      uint32_t outcome = 9;
      rc = orv_mesh_reserve_island(mesh, strtoull(a, NULL, 10), strtoull(b, NULL, 10), &outcome);
      printf("reserved %d %u\n", (int)rc, (unsigned)outcome);
      fflush(stdout);
    } else if (strcmp(cmd, "release") == 0 && n == 2) {
      uint32_t outcome = 9;
      rc = orv_mesh_release_island(mesh, strtoull(a, NULL, 10), &outcome);
      printf("released %d %u\n", (int)rc, (unsigned)outcome);
      fflush(stdout);
    } else if (strcmp(cmd, "quit") == 0) {
      break;
    } else {
      reply("unknown %s", cmd, 0);
    }
  }
  for (unsigned i = 0; i < kSlots; ++i) orv_mesh_stream_free(slots[i]);
  orv_mesh_free(mesh);
  return 0;
}
