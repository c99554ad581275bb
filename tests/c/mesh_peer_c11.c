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
 *   publish_size <chan> <size> [<opts>] -> the same, the payload <size> letters p
 *   announce <capability document>      -> "announced <code>"
 *   find <filter document>              -> "nodes <json>" | "error <code>"
 *   best <requirement document>         -> "best <found> <node id>" | "error <code>"
 *   island <island record document>     -> "island <code> <peer count>"
 *   match <criteria document>           -> "islands <code> [<id>,...]"
 *   reserve <island> <until us>         -> "reserved <code> <outcome>"
 *   release <island>                    -> "released <code> <outcome>"
 *   quit                                -> frees the handle and exits 0
 * Blobs (an in-memory Redex manager and one mesh blob adapter):
 *   blobs                               -> "blobs <code>": adapter made, engine installed
 *   putblob <size> <seed>               -> "published <code> <encoded ref hex>"
 *   store <ref hex> <size> <seed>       -> "stored <code>"
 *   fetch <holder> <hash hex> <path>    -> "fetched <code> <length>", the bytes in <path>
 *   fetchd <hash hex> <path>            -> the same, the holder discovered
 * Payloads are seeded_bytes(size, seed).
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

/* xorshift64* from `seed`, eight bytes at a time, little-endian. */
static uint8_t* seeded_bytes(size_t size, uint64_t seed) {
  uint8_t* out = (uint8_t*)malloc(size > 0 ? size : 1);
  uint64_t x = seed * 2 + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t v = x * 2685821657736338717ULL;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = (uint8_t)(v >> (8 * b));
  }
  return out;
}

static size_t from_hex(const char* text, uint8_t* out, size_t cap) {
  size_t n = strlen(text) / 2;
  if (n > cap) n = cap;
  for (size_t i = 0; i < n; ++i) sscanf(text + 2 * i, "%2hhx", &out[i]);
  return n;
}

static void reply_fetched(int32_t rc, uint8_t* data, size_t len, const char* path) {
  if (rc == 0) {
    FILE* f = fopen(path, "wb");
    if (f != NULL) {
      if (len > 0) fwrite(data, 1, len, f);
      fclose(f);
    }
    orv_free_bytes(data, (ptrdiff_t)len);
  }
  printf("fetched %d %zu\n", (int)rc, len);
  fflush(stdout);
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
  static char line[16384];
  OrvRedexHandle* redex = NULL;
  OrvMeshBlobAdapterHandle* adapter = NULL;
  while (fgets(line, sizeof line, stdin) != NULL) {
    static char a[8192], b[512], c[512];
    char cmd[32] = {0}, d[256] = {0};
    a[0] = b[0] = c[0] = 0;
    const int n = sscanf(line, "%31s %8191s %511s %511s %255s", cmd, a, b, c, d);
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
    } else if (strcmp(cmd, "publish_size") == 0 && n >= 3) {
      const size_t size = strtoul(b, NULL, 10);
      uint8_t* payload = (uint8_t*)malloc(size > 0 ? size : 1);
      memset(payload, 'p', size);
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_publish(mesh, a, payload, (ptrdiff_t)size, n == 4 ? c : NULL, &json, &len);
      free(payload);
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
    } else if (strcmp(cmd, "blobs") == 0) {
      redex = orv_redex_new(NULL);
      adapter = orv_mesh_blob_adapter_new(redex, "peer", 0, NULL);
      reply("blobs %lld", NULL, adapter == NULL ? -1 : orv_serve_blob_transfer(mesh, adapter));
    } else if (strcmp(cmd, "putblob") == 0 && n == 3) {
      const size_t size = (size_t)strtoull(a, NULL, 10);
      uint8_t* data = seeded_bytes(size, strtoull(b, NULL, 10));
      uint8_t* ref = NULL;
      int64_t ref_len = 0;
      rc = orv_mesh_blob_adapter_publish(adapter, "mesh://peer", 11, data, (int64_t)size, &ref, &ref_len);
      free(data);
      printf("published %d ", (int)rc);
      for (int64_t i = 0; i < ref_len; ++i) printf("%02x", ref[i]);
      putchar('\n');
      fflush(stdout);
      orv_blob_free_buffer(ref, ref_len);
    } else if (strcmp(cmd, "store") == 0 && n == 4) {
      static uint8_t ref[4096];
      const size_t ref_len = from_hex(a, ref, sizeof ref);
      const size_t size = (size_t)strtoull(b, NULL, 10);
      uint8_t* data = seeded_bytes(size, strtoull(c, NULL, 10));
      reply("stored %lld", NULL, orv_mesh_blob_adapter_store(adapter, ref, (int64_t)ref_len, data, (int64_t)size));
      free(data);
    } else if (strcmp(cmd, "fetch") == 0 && n == 4) {
      uint8_t hash[32] = {0};
      uint8_t* data = NULL;
      size_t len = 0;
      from_hex(b, hash, sizeof hash);
      rc = orv_fetch_blob(mesh, strtoull(a, NULL, 10), hash, &data, &len);
      reply_fetched(rc, data, len, c);
    } else if (strcmp(cmd, "fetchd") == 0 && n == 3) {
      uint8_t hash[32] = {0};
      uint8_t* data = NULL;
      size_t len = 0;
      from_hex(a, hash, sizeof hash);
      rc = orv_fetch_blob_discovered(mesh, hash, &data, &len);
      reply_fetched(rc, data, len, b);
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
  orv_mesh_blob_adapter_free(adapter);
  orv_redex_free(redex);
  orv_mesh_free(mesh);
  return 0;
}
