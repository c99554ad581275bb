/* The fold-query and registry clients from strict C11 against a server in
 * another process (argv[1]: the program of tests/query_server.cpp), which
 * serves both services on one node beside a node that serves nothing, and
 * counts what reaches it. */
#include <inttypes.h>
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

/* Passed to the server as its first argument and written into this node's own document, so both
   ends of each handshake hold the same pre-shared key. */
static const char* kPskHex = "0f0e0d0c0b0a09080706050403020100000102030405060708090a0b0c0d0e0f";

/* The parent's ends of the two pipes, set by start_server. Both are stdio streams, so a command
   has to be flushed before its answer is awaited. */
static FILE* to_server;
static FILE* from_server;
static pid_t server_pid;

static void sleep_ms(long ms) {
  /* nanosleep wants the nanosecond part below one second, hence the split: 1500 ms becomes 1 s and
     500000000 ns. */
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Sends one command and blocks for one answer line, returned without its newline. With a NULL line
   it just reads, for text the server prints unasked or a reply to a command written earlier. Gives
   -1 when the server's output has ended. */
static int ask(const char* line, char* answer, size_t capacity) {
  if (line != NULL) {
    fputs(line, to_server);
    fputc('\n', to_server);
    /* Unflushed, the command could sit in this process's buffer while fgets waits for an answer to
       it. */
    fflush(to_server);
  }
  if (fgets(answer, (int)capacity, from_server) == NULL) return -1;
  answer[strcspn(answer, "\n")] = '\0';
  return 0;
}

/* `in` carries commands to the child's standard input and `out` brings its standard output back;
   the child then becomes the server program. */
static int start_server(const char* program) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  server_pid = fork();
  if (server_pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    /* A write end left open in the child would keep its standard input from ever reporting end of
       file. */
    close(in[1]);
    close(out[0]);
    execl(program, program, kPskHex, (char*)NULL);
    /* Reached when execl fails. _exit skips the exit handlers and stdio buffers inherited from the
       parent. */
    _exit(127);
  }
  /* With the child's ends closed here, a server that dies gives ask an end of file instead of an
     endless wait. */
  close(in[0]);
  close(out[1]);
  to_server = fdopen(in[1], "w");
  from_server = fdopen(out[0], "r");
  return 0;
}

/* fold_requests, summarize_now, registry_requests, cancels */
static void counts(uint64_t c[4]) {
  char line[256];
  /* A failed or short answer leaves UINT64_MAX in place, which matches none of the exact counts
     expected below. */
  c[0] = c[1] = c[2] = c[3] = UINT64_MAX;
  if (ask("count", line, sizeof line) == 0)
    sscanf(line, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &c[0], &c[1], &c[2], &c[3]);
}

/* Checks a call's text and status, then releases the text. */
static void expect(char* text, int32_t status, int32_t want_status, const char* want_text, int line) {
  /* `line` is the caller's __LINE__, so a failure message points at the call under test and not at
     this helper. */
  CHECK(status == want_status, "line %d: status %d, want %d", line, (int)status, (int)want_status);
  if (want_text == NULL) {
    CHECK(text == NULL, "line %d: text %s, want none", line, text);
  } else {
    CHECK(text != NULL && strcmp(text, want_text) == 0, "line %d: text %s,\n want %s", line,
          text ? text : "(null)", want_text);
  }
  orv_free_string(text);
}

/* Takes ownership of `detail` and frees it. A nonzero `prefix` compares just the length of `want`,
   for texts whose tail varies; a NULL detail fails the check. */
static void expect_detail(char* detail, const char* want, int prefix, int line) {
  int same = detail != NULL && (prefix ? strncmp(detail, want, strlen(want)) == 0 : strcmp(detail, want) == 0);
  CHECK(same, "line %d: detail %s, want %s", line, detail ? detail : "(null)", want);
  orv_free_string(detail);
}

/* Compared byte for byte, so field order and spacing count. Its generation 1 also tells a cached
   answer from a newer one. */
static const char* kSummariesGen1 =
    "[{\"fold_kind\":1,\"source_subnet\":\"global\",\"generation\":1,\"buckets\":[{\"name\":\"gpu\",\"count\":2},"
    "{\"name\":\"cpu\",\"count\":1}]},{\"fold_kind\":1,\"source_subnet\":\"10.20\",\"generation\":1,\"buckets\":"
    "[{\"name\":\"edge\",\"count\":1}]}]";

/* Lives on main's stack while the thread uses it, so the thread must be joined before main leaves.
   `status` starts at -5 and changes when the query reports. */
struct SlowCall {
  OrvFoldQueryClientHandle* client;
  uint64_t target;
  int32_t status;
};

/* Thread body that asks for kind 30, which the server answers too late for the deadlines used
   here. The text is dropped; the outcome travels back in `status`. */
static void* slow_query(void* arg) {
  struct SlowCall* call = (struct SlowCall*)arg;
  char* text = orv_fold_query_client_query_latest(call->client, call->target, 30, &call->status);
  orv_free_string(text);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (start_server(argv[1]) != 0) return 2;
  char line[512];
  uint64_t server_id = 0, bare_id = 0;
  char server_key[80], server_addr[64], bare_key[80], bare_addr[64];
  /* The server prints this line unasked. The widths 79 and 63 leave room for the terminating NUL
     in the 80 and 64 byte buffers. */
  if (ask(NULL, line, sizeof line) != 0 ||
      sscanf(line, "ready %" SCNu64 " %79s %63s %" SCNu64 " %79s %63s", &server_id, server_key, server_addr, &bare_id,
             bare_key, bare_addr) != 6) {
    fprintf(stderr, "server did not start: %s\n", line);
    return 2;
  }

  char doc[256];
  snprintf(doc, sizeof doc, "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"%s\"}", kPskHex);
  OrvMeshHandle* mesh = NULL;
  CHECK(orv_mesh_new(doc, &mesh) == 0, "orv_mesh_new");
  if (mesh == NULL) return 1;
  /* Written without ask, because the reply, "served", is read after both connects below. */
  snprintf(line, sizeof line, "peer %" PRIu64, orv_mesh_node_id(mesh));
  fputs(line, to_server);
  fputc('\n', to_server);
  fflush(to_server);
  CHECK(orv_mesh_connect(mesh, server_addr, server_key, server_id) == 0, "connect to the server");
  CHECK(orv_mesh_connect(mesh, bare_addr, bare_key, bare_id) == 0, "connect to the bare node");
  CHECK(ask(NULL, line, sizeof line) == 0 && strcmp(line, "served") == 0, "server: %s", line);
  CHECK(orv_mesh_start(mesh) == 0, "orv_mesh_start");

  /* The server's counts run on through the whole test, so adding or removing a query that reaches
     it shifts the totals expected after it. */
  uint64_t c[4];
  int32_t status = -5;

  /* ---- fold query ---- */
  OrvFoldQueryClientHandle* fold = orv_fold_query_client_new(mesh);
  CHECK(fold != NULL, "orv_fold_query_client_new");
  /* Under valgrind on a busy machine a first call can outlast the default
     3 s; the calls that must succeed get room, the timeout cases below set
     their own deadlines. */
  orv_fold_query_client_set_deadline(fold, 60000);
  CHECK(orv_fold_query_last_error_detail(fold) == NULL, "no detail before a failure");
  CHECK(orv_fold_query_client_query_latest(fold, server_id, 1, NULL) == NULL, "null status");
  counts(c);
  CHECK(c[0] == 0, "a null status sent %" PRIu64 " requests", c[0]);

  char* text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  expect(text, status, 0, kSummariesGen1, __LINE__);
  text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  expect(text, status, 0, kSummariesGen1, __LINE__);
  counts(c);
  CHECK(c[0] == 1, "a cached answer went out: %" PRIu64, c[0]);

  /* SummarizeNow always reaches the server and leaves the cache. */
  text = orv_fold_query_client_query_summarize_now(fold, server_id, 1, &status);
  CHECK(status == 0 && text != NULL && strstr(text, "\"generation\":2") != NULL, "summarize now: %s", text);
  orv_free_string(text);
  text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  expect(text, status, 0, kSummariesGen1, __LINE__);
  counts(c);
  /* Two requests so far: the first query_latest and the summarize. The query_latest after it still
     got generation 1 from the cache and added none. */
  CHECK(c[0] == 2 && c[1] == 1, "after summarize now: %" PRIu64 " %" PRIu64, c[0], c[1]);

  /* invalidate_target drops every kind of that target only. */
  text = orv_fold_query_client_query_latest(fold, server_id, 2, &status);
  orv_free_string(text);
  orv_fold_query_client_invalidate_target(fold, bare_id);
  text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  orv_free_string(text);
  counts(c);
  CHECK(c[0] == 3, "another target's invalidation dropped an entry: %" PRIu64, c[0]);
  orv_fold_query_client_invalidate_target(fold, server_id);
  for (uint16_t kind = 1; kind <= 2; ++kind) {
    text = orv_fold_query_client_query_latest(fold, server_id, kind, &status);
    orv_free_string(text);
  }
  counts(c);
  /* Both kinds had to be fetched again: 3 + 2 = 5. */
  CHECK(c[0] == 5, "invalidate_target kept an entry: %" PRIu64, c[0]);

  /* TTL 0 turns the cache off. */
  orv_fold_query_client_set_ttl(fold, 0);
  for (int i = 0; i < 2; ++i) {
    text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
    orv_free_string(text);
  }
  counts(c);
  /* Both calls went out although kind 1 had just been fetched: 5 + 2 = 7. */
  CHECK(c[0] == 7, "ttl 0 served from the cache: %" PRIu64, c[0]);
  orv_fold_query_client_set_ttl(fold, 5000);

  /* Failures. */
  text = orv_fold_query_client_query_latest(fold, server_id, 12, &status);
  expect(text, status, 7, NULL, __LINE__);
  /* Kind 12 appears in the text as four hex digits, 0x000c. */
  expect_detail(orv_fold_query_last_error_detail(fold), "unknown fold kind: 0x000c", 0, __LINE__);
  text = orv_fold_query_client_query_latest(fold, server_id, 20, &status);
  expect(text, status, 2, NULL, __LINE__);
  expect_detail(orv_fold_query_last_error_detail(fold), "Hit the end of buffer, expected more data", 0, __LINE__);
  text = orv_fold_query_client_query_latest(fold, server_id, 21, &status);
  expect(text, status, 2, NULL, __LINE__);
  /* A bucket name holding a NUL is answered with the NUL escaped; the last
   * failure's text stays. */
  text = orv_fold_query_client_query_latest(fold, server_id, 22, &status);
  expect(text, status, 0,
         "[{\"fold_kind\":22,\"source_subnet\":\"global\",\"generation\":1,"
         "\"buckets\":[{\"name\":\"a\\u0000b\",\"count\":1}]}]",
         __LINE__);
  /* This is the text left by kind 21, the latest failure; a successful call does not clear it. */
  expect_detail(orv_fold_query_last_error_detail(fold), "Hit the end of buffer, expected more data", 0, __LINE__);
  text = orv_fold_query_client_query_latest(fold, server_id, 23, &status);
  expect(text, status, 2, NULL, __LINE__);
  expect_detail(orv_fold_query_last_error_detail(fold), "Tried to parse invalid utf-8", 0, __LINE__);
  /* The bare node serves nothing, so this query is expected to time out; the 60000 set earlier
     would make that a long wait. */
  orv_fold_query_client_set_deadline(fold, 3000);
  text = orv_fold_query_client_query_latest(fold, bare_id, 1, &status);
  expect(text, status, 1, NULL, __LINE__);

  /* A failed query left the cached entry: still no request for kind 1. */
  counts(c);
  /* A baseline instead of a fixed total, so the check does not depend on how many of the failed
     queries were counted. */
  uint64_t before = c[0];
  text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  orv_free_string(text);
  counts(c);
  CHECK(c[0] == before, "a failure changed the cache");

  /* A server answering after the deadline: code 1, one cancel there. */
  orv_fold_query_client_set_deadline(fold, 300);
  text = orv_fold_query_client_query_latest(fold, server_id, 30, &status);
  expect(text, status, 1, NULL, __LINE__);
  expect_detail(orv_fold_query_last_error_detail(fold), "timeout after ", 1, __LINE__);
  /* The cancel may reach the server after the client has returned, so the count is polled for
     about 4 s (200 times 20 ms). */
  for (int i = 0; i < 200; ++i) {
    counts(c);
    if (c[3] >= 1) break;
    sleep_ms(20);
  }
  CHECK(c[3] == 1, "cancels at the server: %" PRIu64, c[3]);

  /* Free while another thread's query waits on the network. */
  orv_fold_query_client_set_deadline(fold, 3000);
  struct SlowCall call = {fold, server_id, -5};
  pthread_t waiter;
  counts(c);
  before = c[0];
  pthread_create(&waiter, NULL, slow_query, &call);
  /* Waits until the server has counted the request, so the free below meets a query already in
     flight. Freed sooner, the client could refuse the query with 99 instead. */
  for (int i = 0; i < 500; ++i) {
    counts(c);
    if (c[0] > before) break;
    sleep_ms(10);
  }
  orv_fold_query_client_free(fold);
  /* A status still at -5 shows that free returned before the query did. */
  CHECK(call.status == -5, "free waited for the query");
  pthread_join(waiter, NULL);
  /* The query in flight runs to its own timeout, code 1; calls made after the free get 99. */
  CHECK(call.status == 1, "the query after free: %d", (int)call.status);
  text = orv_fold_query_client_query_latest(fold, server_id, 1, &status);
  expect(text, status, 99, NULL, __LINE__);
  CHECK(orv_fold_query_last_error_detail(fold) == NULL, "detail on a freed client");
  orv_fold_query_client_free(fold);

  /* ---- registry ---- */
  OrvRegistryClientHandle* reg = orv_registry_client_new(mesh);
  CHECK(reg != NULL, "orv_registry_client_new");
  orv_registry_client_set_deadline(reg, 60000);
  text = orv_registry_client_list(reg, server_id, &status);
  expect(text, status, 0,
         "[{\"name\":\"g1\",\"group_seed_fingerprint_hex\":\"0001020304050607\",\"replicas\":[{\"generation\":3,"
         "\"healthy\":true,\"diagnostic\":null,\"placement_node_id\":7}]},{\"name\":\"g2\","
         "\"group_seed_fingerprint_hex\":\"0001020304050607\",\"replicas\":[]}]",
         __LINE__);
  text = orv_registry_client_spawn(reg, server_id, "t", "g3", 1, &status);
  expect(text, status, 0,
         "{\"name\":\"g3\",\"group_seed_fingerprint_hex\":\"0001020304050607\",\"replicas\":[{\"generation\":3,"
         "\"healthy\":true,\"diagnostic\":null,\"placement_node_id\":7}]}",
         __LINE__);
  /* Status is 0 for a known and an unknown name alike; the return value, 1 or 0, tells whether a
     group was removed. */
  CHECK(orv_registry_client_unregister(reg, server_id, "g1", &status) == 1 && status == 0, "unregister g1");
  CHECK(orv_registry_client_unregister(reg, server_id, "zz", &status) == 0 && status == 0, "unregister zz");
  /* The third argument picks the server's behaviour: "ro", "unauth" and "wrong" each bring a
     different failure. */
  text = orv_registry_client_spawn(reg, server_id, "ro", "g", 1, &status);
  expect(text, status, 6, NULL, __LINE__);
  expect_detail(orv_registry_last_error_detail(reg), "daemon is read-only (no spawn handler installed)", 0,
                __LINE__);
  text = orv_registry_client_spawn(reg, server_id, "unauth", "g", 1, &status);
  expect(text, status, 11, NULL, __LINE__);
  expect_detail(orv_registry_last_error_detail(reg),
                "caller is not an operator of the target daemon's aggregator registry", 0, __LINE__);
  text = orv_registry_client_spawn(reg, server_id, "wrong", "g", 1, &status);
  expect(text, status, 2, NULL, __LINE__);
  expect_detail(orv_registry_last_error_detail(reg), "unexpected response for Spawn: Groups([])", 0, __LINE__);
  text = orv_registry_client_spawn(reg, server_id, NULL, "g", 1, &status);
  expect(text, status, 99, NULL, __LINE__);
  orv_registry_client_set_deadline(reg, 0);

  /* A stopped target. */
  CHECK(ask("stop", line, sizeof line) == 0 && strcmp(line, "stopped") == 0, "stop: %s", line);
  orv_registry_client_set_deadline(reg, 1000);
  text = orv_registry_client_list(reg, server_id, &status);
  expect(text, status, 1, NULL, __LINE__);
  /* The wording is left open here; the check asks for some non-empty text. */
  char* detail = orv_registry_last_error_detail(reg);
  CHECK(detail != NULL && detail[0] != '\0', "no detail for a stopped target");
  orv_free_string(detail);
  orv_registry_client_free(reg);
  text = orv_registry_client_list(reg, server_id, &status);
  expect(text, status, 99, NULL, __LINE__);
  orv_registry_client_free(reg);

  /* Sent before waitpid, which would otherwise wait on a server still reading commands. No answer
     is read, so ask is not used. */
  fputs("quit\n", to_server);
  fflush(to_server);
  waitpid(server_pid, NULL, 0);
  orv_mesh_shutdown(mesh);
  orv_mesh_free(mesh);
  fclose(to_server);
  fclose(from_server);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
