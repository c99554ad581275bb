/* A replicating event-log node in strict C11: one mesh node and one manager
 * with a persistent directory, driven line by line from standard input, for
 * the Python suite's multi-process replication tests. argv[1] is the
 * orv_mesh_new document (give identity_seed_hex so a restart keeps the node
 * id), argv[2] the manager's directory. On start it prints
 * "ready <node_id> <public key hex>", then answers each command with one line
 * (the line protocol of python/tests/redex_repl_child.py):
 *   accept <peer node id>              -> "accepted <addr>" | "error <code>"
 *   connect <addr> <key hex> <node id> -> "connected" | "error <code>"
 *   start                              -> "started <code>"
 *   open <heartbeat ms> <id,id,...> [budget fraction]
 *                                      -> "opened <code>": replication enabled
 *                                         and the persistent channel "acc"
 *                                         opened, pinned to those nodes
 *   role                               -> "role <leader|replica|candidate|idle|none>"
 *   append <count>                     -> "appended <first> <next>" | "error <code> <seq>"
 *   len                                -> "len <events>"
 *   verify                             -> "verified <events>" | "bad <seq>"
 *   put <count> <tag>                  -> "put <acked> <next> <code>": appends
 *                                         count 1 KiB events made from tag and
 *                                         seq, stopping at the first refusal
 *                                         (its code, 0 when none)
 *   digest <from> <to>                 -> "digest <hex>": FNV-1a over the seq,
 *                                         length and bytes of every event held
 *                                         in [from, to)
 *   stream                             -> "streaming": a thread appends 1 KiB
 *                                         events (kilo_of(seq)) as fast as
 *                                         it can until the next "stop"
 *   stop                               -> "stopped <acked> <code>"
 *   verifyk <from> <to>                -> "verified <events>" | "bad <seq>":
 *                                         the events of [from, to) are
 *                                         kilo_of(seq)
 *   tagof <seq>                        -> "tag <tag>" | "tag -": the tag of a
 *                                         "put" event held at seq
 *   status                             -> "status <role> <diverged> <len>"
 *   quit                               -> exits 0
 * The payload of seq s is payload_of(s) (same as redex_repl_child.py), so a
 * node checks byte for byte that it holds what the leader appended. */
#include <inttypes.h>
#include <orv/orv.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <threads.h>

static const char kChannel[] = "acc";

/* Sizes 0..65536, every byte (seq * 7 + 13 + j) mod 256. */
static size_t payload_of(uint64_t seq, uint8_t* out) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  const size_t size = (size_t)(x % 65537);
  for (size_t j = 0; j < size; ++j) out[j] = (uint8_t)((seq * 7 + 13 + j) & 0xff);
  return size;
}

/* 1 KiB, every byte (seq * 131 + j) mod 256, the seq in the first 8. */
static void kilo_of(uint64_t seq, uint8_t* out) {
  for (size_t j = 0; j < 1024; ++j) out[j] = (uint8_t)((seq * 131 + j) & 0xff);
  memcpy(out, &seq, sizeof seq);
}

static int hexval(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

/* Folds the events of a range read into an FNV-1a hash; the events seen. */
static uint64_t fold_range(const char* json, uint64_t* h) {
  uint64_t n = 0;
  const char* p = json;
  while ((p = strstr(p, "{\"seq\":")) != NULL) {
    p += strlen("{\"seq\":");
    const uint64_t seq = strtoull(p, NULL, 10);
    const char* x = strstr(p, "\"payload_hex\":\"");
    if (x == NULL) break;
    x += strlen("\"payload_hex\":\"");
    const char* end = strchr(x, '"');
    if (end == NULL) break;
    const uint64_t len = (uint64_t)(end - x) / 2;
    uint8_t head[16];
    memcpy(head, &seq, 8);
    memcpy(head + 8, &len, 8);
    for (size_t i = 0; i < 16; ++i) *h = (*h ^ head[i]) * 0x100000001b3ull;
    for (const char* q = x; q < end; q += 2) *h = (*h ^ (uint8_t)(hexval(q[0]) * 16 + hexval(q[1]))) * 0x100000001b3ull;
    p = end;
    ++n;
  }
  return n;
}

struct writer {
  OrvRedexFileHandle* file;
  atomic_bool stop;
  atomic_ullong acked;
  atomic_int code;
};

static int write_loop(void* arg) {
  struct writer* w = arg;
  static uint8_t buf[1024];
  while (!atomic_load(&w->stop)) {
    const uint64_t seq = orv_redex_file_len(w->file);
    kilo_of(seq, buf);
    uint64_t got = 0;
    const int32_t rc = orv_redex_file_append(w->file, buf, 1024, &got);
    if (rc != 0) {
      atomic_store(&w->code, rc);
      break;
    }
    atomic_fetch_add(&w->acked, 1);
  }
  return 0;
}

static void say(const char* text) {
  puts(text);
  fflush(stdout);
}

static void say_code(const char* word, long long code) {
  printf("%s %lld\n", word, code);
  fflush(stdout);
}

/* Checks the range read's events against payload_of; the next seq due, or
 * the failing seq as -1 - seq. */
static long long check_range(const char* json, uint64_t next, uint8_t* scratch) {
  static const char hex[] = "0123456789abcdef";
  const char* p = json;
  while ((p = strstr(p, "{\"seq\":")) != NULL) {
    p += strlen("{\"seq\":");
    const uint64_t seq = strtoull(p, NULL, 10);
    if (seq != next) return -1 - (long long)next;
    const char* h = strstr(p, "\"payload_hex\":\"");
    if (h == NULL) return -1 - (long long)seq;
    h += strlen("\"payload_hex\":\"");
    const size_t size = payload_of(seq, scratch);
    for (size_t j = 0; j < size; ++j)
      if (h[2 * j] != hex[scratch[j] >> 4] || h[2 * j + 1] != hex[scratch[j] & 15]) return -1 - (long long)seq;
    if (h[2 * size] != '"') return -1 - (long long)seq;
    p = h + 2 * size;
    ++next;
  }
  return (long long)next;
}

static const char* role_of(OrvRedexHandle* redex) {
  static const char* const kRoles[] = {"leader", "replica", "candidate", "idle"};
  int32_t role = -1;
  uint64_t diverged = 0;
  if (orv_redex_replication_status(redex, kChannel, &role, &diverged) != 0 || role < 0 || role > 3) return "none";
  return kRoles[role];
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s '<mesh document>' <dir>\n", argv[0]);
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
  if (orv_mesh_public_key_hex(mesh, &key, &key_len) != 0) {
    say("error key");
    return 1;
  }
  printf("ready %" PRIu64 " %s\n", orv_mesh_node_id(mesh), key);
  fflush(stdout);
  orv_free_string(key);

  OrvRedexHandle* redex = orv_redex_new(argv[2]);
  OrvRedexFileHandle* file = NULL;
  static struct writer writer;
  thrd_t writer_thread;
  int writer_running = 0;
  static uint8_t buf[65537];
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
        printf("accepted %s\n", addr);
        fflush(stdout);
        orv_free_string(addr);
      } else {
        say_code("error", rc);
      }
    } else if (strcmp(cmd, "connect") == 0 && n == 4) {
      rc = orv_mesh_connect(mesh, a, b, strtoull(c, NULL, 10));
      if (rc == 0)
        say("connected");
      else
        say_code("error", rc);
    } else if (strcmp(cmd, "start") == 0) {
      say_code("started", orv_mesh_start(mesh));
    } else if (strcmp(cmd, "open") == 0 && (n == 3 || n == 4)) {
      rc = orv_redex_enable_replication(redex, orv_mesh_arc_clone(mesh));
      if (rc == 0) {
        char config[800];
        snprintf(config, sizeof config,
                 "{\"persistent\":true,\"replication\":{\"placement\":\"pinned\",\"heartbeat_ms\":%s,"
                 "\"pinned_nodes\":[%s],\"replication_budget_fraction\":%s}}",
                 a, b, n == 4 ? c : "0.5");
        orv_redex_file_free(file);
        file = NULL;
        rc = orv_redex_open_file(redex, kChannel, config, &file);
      }
      say_code("opened", rc);
    } else if (strcmp(cmd, "role") == 0) {
      printf("role %s\n", role_of(redex));
      fflush(stdout);
    } else if (strcmp(cmd, "append") == 0 && n == 2 && file != NULL) {
      const uint64_t first = orv_redex_file_len(file);
      const uint64_t count = strtoull(a, NULL, 10);
      uint64_t seq = first;
      rc = 0;
      for (uint64_t i = 0; i < count && rc == 0; ++i) {
        uint64_t got = 0;
        rc = orv_redex_file_append(file, buf, (ptrdiff_t)payload_of(first + i, buf), &got);
        if (rc == 0 && got != first + i) rc = -1000;
        if (rc == 0) seq = got + 1;
      }
      if (rc == 0)
        printf("appended %" PRIu64 " %" PRIu64 "\n", first, seq);
      else
        printf("error %d %" PRIu64 "\n", (int)rc, seq);
      fflush(stdout);
    } else if (strcmp(cmd, "len") == 0) {
      printf("len %" PRIu64 "\n", orv_redex_file_len(file));
      fflush(stdout);
    } else if (strcmp(cmd, "verify") == 0 && file != NULL) {
      const uint64_t total = orv_redex_file_len(file);
      long long next = 0;
      for (uint64_t at = 0; at < total && next >= 0; at += 64) {
        char* json = NULL;
        size_t len = 0;
        if (orv_redex_file_read_range(file, at, at + 64 < total ? at + 64 : total, &json, &len) != 0) {
          next = -1 - (long long)at;
          break;
        }
        next = check_range(json, at, buf);
        orv_free_string(json);
      }
      if (next >= 0 && (uint64_t)next != total) next = -1 - next;
      if (next >= 0)
        printf("verified %lld\n", next);
      else
        printf("bad %lld\n", -1 - next);
      fflush(stdout);
    } else if (strcmp(cmd, "put") == 0 && n == 3 && file != NULL) {
      const uint64_t count = strtoull(a, NULL, 10);
      uint64_t acked = 0;
      rc = 0;
      for (uint64_t i = 0; i < count && rc == 0; ++i) {
        const uint64_t seq = orv_redex_file_len(file);
        const int w = snprintf((char*)buf, 1025, "%s:%" PRIu64 ":", b, seq);
        memset(buf + w, '.', 1024 - (size_t)w);
        uint64_t got = 0;
        rc = orv_redex_file_append(file, buf, 1024, &got);
        if (rc == 0) ++acked;
      }
      printf("put %" PRIu64 " %" PRIu64 " %d\n", acked, orv_redex_file_len(file), (int)rc);
      fflush(stdout);
    } else if (strcmp(cmd, "digest") == 0 && n == 3 && file != NULL) {
      const uint64_t from = strtoull(a, NULL, 10), to = strtoull(b, NULL, 10);
      uint64_t h = 0xcbf29ce484222325ull;
      for (uint64_t at = from; at < to; at += 64) {
        char* json = NULL;
        size_t len = 0;
        if (orv_redex_file_read_range(file, at, at + 64 < to ? at + 64 : to, &json, &len) != 0) break;
        fold_range(json, &h);
        orv_free_string(json);
      }
      printf("digest %016" PRIx64 "\n", h);
      fflush(stdout);
    } else if (strcmp(cmd, "stream") == 0 && file != NULL && writer_running == 0) {
      atomic_store(&writer.stop, false);
      atomic_store(&writer.acked, 0);
      atomic_store(&writer.code, 0);
      writer.file = file;
      writer_running = thrd_create(&writer_thread, write_loop, &writer) == thrd_success;
      say(writer_running ? "streaming" : "error thread");
    } else if (strcmp(cmd, "stop") == 0 && writer_running) {
      atomic_store(&writer.stop, true);
      thrd_join(writer_thread, NULL);
      writer_running = 0;
      printf("stopped %llu %d\n", (unsigned long long)atomic_load(&writer.acked), atomic_load(&writer.code));
      fflush(stdout);
    } else if (strcmp(cmd, "verifyk") == 0 && n == 3 && file != NULL) {
      const uint64_t from = strtoull(a, NULL, 10), to = strtoull(b, NULL, 10);
      static const char hex[] = "0123456789abcdef";
      uint64_t next = from;
      int bad = 0;
      for (uint64_t at = from; at < to && !bad; at += 64) {
        char* json = NULL;
        size_t len = 0;
        if (orv_redex_file_read_range(file, at, at + 64 < to ? at + 64 : to, &json, &len) != 0) break;
        const char* p = json;
        while (!bad && (p = strstr(p, "{\"seq\":")) != NULL) {
          p += strlen("{\"seq\":");
          const uint64_t seq = strtoull(p, NULL, 10);
          const char* x = strstr(p, "\"payload_hex\":\"");
          bad = seq != next || x == NULL;
          if (bad) break;
          x += strlen("\"payload_hex\":\"");
          kilo_of(seq, buf);
          for (size_t j = 0; j < 1024 && !bad; ++j)
            bad = x[2 * j] != hex[buf[j] >> 4] || x[2 * j + 1] != hex[buf[j] & 15];
          bad = bad || x[2048] != '"';
          p = x;
          if (!bad) ++next;
        }
        orv_free_string(json);
      }
      if (!bad && next == to)
        printf("verified %" PRIu64 "\n", next - from);
      else
        printf("bad %" PRIu64 "\n", next);
      fflush(stdout);
    } else if (strcmp(cmd, "tagof") == 0 && n == 2 && file != NULL) {
      const uint64_t seq = strtoull(a, NULL, 10);
      char* json = NULL;
      size_t len = 0;
      char tag[65] = "-";
      if (orv_redex_file_read_range(file, seq, seq + 1, &json, &len) == 0) {
        const char* x = strstr(json, "\"payload_hex\":\"");
        if (x != NULL) {
          x += strlen("\"payload_hex\":\"");
          size_t k = 0;
          while (k < 64 && x[2 * k] != '"' && x[2 * k + 1] != '"') {
            const char ch = (char)(hexval(x[2 * k]) * 16 + hexval(x[2 * k + 1]));
            if (ch == ':') break;
            tag[k++] = ch;
          }
          tag[k] = 0;
          if (k == 0) strcpy(tag, "-");
        }
        orv_free_string(json);
      }
      printf("tag %s\n", tag);
      fflush(stdout);
    } else if (strcmp(cmd, "status") == 0) {
      int32_t role = -1;
      uint64_t diverged = 0;
      (void)orv_redex_replication_status(redex, kChannel, &role, &diverged);
      printf("status %d %" PRIu64 " %" PRIu64 "\n", (int)role, diverged, file != NULL ? orv_redex_file_len(file) : 0);
      fflush(stdout);
    } else if (strcmp(cmd, "quit") == 0) {
      break;
    } else {
      printf("unknown %s\n", cmd);
      fflush(stdout);
    }
  }
  if (writer_running) {
    atomic_store(&writer.stop, true);
    thrd_join(writer_thread, NULL);
  }
  orv_redex_file_free(file);
  orv_redex_free(redex);
  orv_mesh_free(mesh);
  return 0;
}
