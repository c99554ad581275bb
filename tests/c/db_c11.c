/* The database models through the C interface, compiled as strict C11.
 *
 *   orv_c11_db selftest
 *       tasks, memories, OrvDb, workflows and triggers, checking every answer.
 *   orv_c11_db mutate <dir> <origin> <count>
 *       opens persistent tasks and memories under <dir> with <origin>, prints
 *       "ready", then makes <count> mutations spread over both models,
 *       printing "done" after them, and keeps going until killed.
 *   orv_c11_db dump <dir> <origin>
 *       reopens both models and prints the tasks list, a line break, the
 *       memories list (both by id), then the next task counter value the
 *       adapter writes (taken from its next event's header).
 *   orv_c11_db bundle-write <file> <origin>
 *       builds tasks and memories in memory, writes their OrvDb bundle to
 *       <file> and prints both lists (by id), one a line.
 *   orv_c11_db bundle-read <file> <origin>
 *       opens both models from the bundle in <file> and prints both lists.
 *   orv_c11_db workflow-write <file> <origin>
 *       builds a workflow in memory, writes its snapshot to <file> (the
 *       state bytes only) and prints its state (see workflow_dump).
 *   orv_c11_db workflow-read <file> <origin>
 *       opens a workflow from the state in <file> and prints its state. */
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"

static char* task_list(OrvTasksAdapterHandle* t, const char* filter, int32_t* rc) {
  char* json = NULL;
  uint64_t len = 0;
  *rc = orv_tasks_list(t, filter, &json, &len);
  return json;
}

static void tasks_selftest(OrvRedexHandle* redex) {
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_tasks_adapter_open(redex, 0x2a, 0, &t) == 0, "open tasks");
  uint64_t seq = 99;
  CHECK(orv_tasks_create(t, 1, "abc", 5, &seq) == 0 && seq == 0, "create -> seq 0");
  /* The event read raw through the log is the hand-written vector. */
  OrvRedexFileHandle* f = NULL;
  CHECK(orv_redex_open_file(redex, "daduzo/tasks", NULL, &f) == 0, "open raw channel");
  char* raw = NULL;
  size_t raw_len = 0;
  CHECK(orv_redex_file_read_range(f, 0, 1, &raw, &raw_len) == 0, "read raw");
  CHECK(raw && strstr(raw, "\"payload_hex\":\"010000002a000000000000000000000000000000551e7fac010361626305\""),
        "raw event bytes: %s", raw ? raw : "(null)");
  orv_free_string(raw);
  orv_redex_file_free(f);
  CHECK(orv_tasks_wait_for_seq(t, 0, 5000) == 0, "wait for seq 0");
  int32_t rc = 0;
  char* json = task_list(t, NULL, &rc);
  CHECK(rc == 0 && json && strcmp(json, "[{\"id\":1,\"title\":\"abc\",\"status\":\"pending\",\"created_ns\":5,"
                                        "\"updated_ns\":5}]") == 0,
        "list: %s", json ? json : "(null)");
  orv_free_string(json);
  /* Words are exact in C. */
  json = task_list(t, "{\"status\":\"Pending\"}", &rc);
  CHECK(rc == -3 && json == NULL, "Pending refused: %d", rc);
  json = task_list(t, "{\"order_by\":\"ID_ASC\"}", &rc);
  CHECK(rc == -3, "ID_ASC refused");
  json = task_list(t, "{\"limit\":4294967296}", &rc);
  CHECK(rc == -3, "limit too large refused");
  json = task_list(t, "null", &rc);
  CHECK(rc == -3, "null refused");
  json = task_list(t, "{\"status\":\"pending\",\"status\":\"pending\"}", &rc);
  CHECK(rc == -3, "duplicate refused");
  json = task_list(t, "\xff", &rc);
  CHECK(rc == -2, "bad utf-8 filter");
  json = task_list(t, "{\"limit\":0,\"unknown\":1}", &rc);
  CHECK(rc == 0 && json && strcmp(json, "[]") == 0, "limit 0");
  orv_free_string(json);
  CHECK(orv_tasks_create(t, 2, "\xff", 1, &seq) == -2, "title not UTF-8");
  /* Tokens: a foreign origin, a poll, a wait. */
  CHECK(orv_tasks_wait_for_token(t, 0xab, 0, 0) == -104, "foreign origin");
  CHECK(orv_tasks_wait_for_token(t, 0x2a, 0, 0) == 0, "token poll reached");
  CHECK(orv_tasks_wait_for_token(t, 0x2a, 5, 0) == 1, "token poll not yet");
  CHECK(orv_tasks_wait_for_token(t, 0x2a, 5, 20) == 1, "token wait times out");
  /* Snapshot-and-watch: the snapshot, then only changes. */
  char* snap = NULL;
  uint64_t snap_len = 0;
  OrvTasksWatchHandle* w = NULL;
  CHECK(orv_tasks_snapshot_and_watch(t, NULL, &snap, &snap_len, &w) == 0, "snapshot and watch");
  orv_free_string(snap);
  char* next = NULL;
  uint64_t next_len = 0;
  CHECK(orv_tasks_watch_next(w, 30, &next, &next_len) == 1, "no change yet");
  CHECK(orv_tasks_complete(t, 1, 9, &seq) == 0, "complete");
  CHECK(orv_tasks_watch_next(w, 5000, &next, &next_len) == 0 && next && strstr(next, "\"completed\""),
        "watch sees the completion");
  orv_free_string(next);
  orv_tasks_watch_free(w);
  CHECK(orv_tasks_watch_next(w, 0, &next, &next_len) == -8, "freed watch");
  /* Close: mutators refuse, lists answer, waits report the stop. */
  CHECK(orv_tasks_adapter_close(t) == 0 && orv_tasks_adapter_close(t) == 0, "close twice");
  CHECK(orv_tasks_create(t, 3, "x", 1, &seq) == -101, "closed adapter refuses");
  CHECK(orv_tasks_wait_for_seq(t, 100, 0) == -106, "wait after close");
  json = task_list(t, NULL, &rc);
  CHECK(rc == 0 && json && strstr(json, "\"id\":1"), "list after close");
  orv_free_string(json);
  orv_tasks_adapter_free(t);
  orv_tasks_adapter_free(t);
  CHECK(orv_tasks_adapter_close(t) == -8, "freed handle");
}

static void memories_selftest(OrvRedexHandle* redex) {
  OrvMemoriesAdapterHandle* m = NULL;
  CHECK(orv_memories_adapter_open(redex, 7, 0, &m) == 0, "open memories");
  uint64_t seq = 0;
  CHECK(orv_memories_store(m, "{\"id\":1,\"content\":\"hi\",\"tags\":[\"a\",\"b\"],\"source\":\"\",\"now_ns\":5}",
                           &seq) == 0,
        "store");
  CHECK(orv_memories_store(m, "{\"id\":1,\"content\":\"hi\"}", &seq) == -3, "store missing members");
  CHECK(orv_memories_retag(m, "[2,[],3]", &seq) == 0, "retag (array form)");
  CHECK(orv_memories_wait_for_seq(m, seq, 5000) == 0, "wait");
  char* json = NULL;
  uint64_t len = 0;
  CHECK(orv_memories_list(m, NULL, &json, &len) == 0, "list");
  CHECK(json && strcmp(json, "[{\"id\":1,\"content\":\"hi\",\"tags\":[\"a\",\"b\"],\"source\":\"\",\"created_ns\":5,"
                             "\"updated_ns\":5,\"pinned\":false}]") == 0,
        "memories JSON: %s", json ? json : "(null)");
  orv_free_string(json);
  CHECK(orv_memories_list(m, "{\"source\":\"x\",\"source\":\"y\"}", &json, &len) == -3, "duplicate member");
  CHECK(orv_memories_list(m, "{\"content_contains\":\"HI\",\"any_tag\":[\"b\"]}", &json, &len) == 0 && json &&
            strstr(json, "\"id\":1"),
        "filter");
  orv_free_string(json);
  CHECK(orv_memories_adapter_close(m) == 0, "close");
  orv_memories_adapter_free(m);
}

static void orvdb_selftest(OrvRedexHandle* redex) {
  OrvDbHandle* db = NULL;
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":3}", &db) == 0, "open empty bundle");
  uint8_t* bytes = NULL;
  uint64_t len = 0;
  CHECK(orv_orvdb_snapshot(db, &bytes, &len) == 0 && len == 2 && bytes[0] == 0 && bytes[1] == 0, "00 00");
  orv_orvdb_free_bundle(bytes, len);
  OrvTasksAdapterHandle* none = NULL;
  CHECK(orv_orvdb_tasks(db, &none) == -102 && none == NULL, "no tasks model");
  orv_orvdb_free(db);
  CHECK(orv_orvdb_close(db) == -8, "freed bundle");
  CHECK(orv_orvdb_open(redex, "{\"persistent\":true}", &db) == -3, "origin required");
  CHECK(orv_orvdb_open(redex, "[]", &db) == -3, "empty array");
  CHECK(orv_orvdb_open(redex, "[1,false,false,false,false]", &db) == -3, "five values");
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":1,\"with_tasks\":null}", &db) == -3, "null flag");
  static const uint8_t two[] = {2, 0};
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", two, 2, &db) == -102, "presence 2");
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", NULL, 3, &db) == -1, "NULL snapshot with length");
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", NULL, 0, &db) == 0, "no snapshot");
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_orvdb_tasks(db, &t) == 0, "tasks model");
  uint64_t seq = 0;
  CHECK(orv_tasks_create(t, 4, "from bundle", 1, &seq) == 0 && orv_tasks_wait_for_seq(t, seq, 5000) == 0, "create");
  CHECK(orv_orvdb_snapshot(db, &bytes, &len) == 0 && len > 2 && bytes[0] == 1, "tasks entry present");
  OrvDbHandle* again = NULL;
  OrvRedexHandle* other = orv_redex_new(NULL);
  CHECK(orv_orvdb_open_from_snapshot(other, "{\"origin_hash\":9,\"with_tasks\":true}", bytes, len, &again) == 0,
        "restore on another manager");
  orv_orvdb_free_bundle(bytes, len);
  OrvTasksAdapterHandle* t2 = NULL;
  CHECK(orv_orvdb_tasks(again, &t2) == 0, "restored tasks");
  char* a = NULL;
  char* b = NULL;
  uint64_t la = 0, lb = 0;
  CHECK(orv_tasks_list(t, "{\"order_by\":\"id_asc\"}", &a, &la) == 0 &&
            orv_tasks_list(t2, "{\"order_by\":\"id_asc\"}", &b, &lb) == 0 && a && b && strcmp(a, b) == 0,
        "equal lists after the bundle moved");
  orv_free_string(a);
  orv_free_string(b);
  CHECK(orv_orvdb_close(db) == 0 && orv_orvdb_close(again) == 0, "close bundles");
  CHECK(orv_tasks_create(t, 5, "x", 1, &seq) == -101, "bundle close closes the handed-out adapter");
  orv_tasks_adapter_free(t);
  orv_tasks_adapter_free(t2);
  orv_orvdb_free(db);
  orv_orvdb_free(again);
  orv_redex_free(other);
}

static void workflow_selftest(OrvRedexHandle* redex) {
  OrvWorkflowAdapterHandle* w = NULL;
  CHECK(orv_workflow_adapter_open(redex, 1, 0, &w) == 0, "open workflow");
  uint64_t seq = 0;
  CHECK(orv_workflow_link(w, 1, 2, &seq) == 0 && orv_workflow_link(w, 2, 3, &seq) == 0 &&
            orv_workflow_link(w, 1, 4, &seq) == 0,
        "links");
  CHECK(orv_workflow_wait_for_seq(w, seq, 5000) == 0, "wait");
  uint64_t ids[8];
  uint64_t count = 0;
  CHECK(orv_workflow_subtree(w, 1, ids, 8, &count) == 0 && count == 4 && ids[0] == 1 && ids[1] == 2 && ids[2] == 4 &&
            ids[3] == 3,
        "subtree [1, 2, 4, 3]");
  uint64_t snap_len = 0, last = 0;
  int32_t has_last = 0;
  CHECK(orv_workflow_snapshot(w, NULL, 0, &snap_len, &last, &has_last) == 0 && has_last == 1 && last == seq,
        "snapshot length");
  /* try_join on both faces' table. */
  uint64_t shards[2] = {10, 11};
  ShardGroup* g = NULL;
  CHECK(orv_shard_group_new(shards, 2, 12, &g) == 0, "group");
  CHECK(orv_workflow_fan_out(w, g, &seq) == 0, "fan out");
  int32_t kind = -1;
  uint64_t failed_ids[2];
  uint64_t nfailed = 0;
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 2, "pending");
  CHECK(orv_workflow_complete(w, 10, &seq) == 0 && orv_workflow_fail(w, 11, &seq) == 0, "complete / fail");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 3 && nfailed == 1 &&
            failed_ids[0] == 11,
        "failed [11]");
  CHECK(orv_workflow_submit(w, 11, &seq) == 0 && orv_workflow_complete(w, 11, &seq) == 0, "redo 11");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 0, "submitted");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 1,
        "at once again: already submitted");
  orv_shard_group_free(g);
  /* Triggers: arm, change, tick, with room for fewer than fired. */
  OrvTriggerEngineHandle* e = NULL;
  CHECK(orv_trigger_engine_new(w, &e) == 0, "engine");
  CHECK(orv_trigger_arm_after_task(e, 20, 0, 100) == 0, "arm A");
  CHECK(orv_trigger_arm_after_terminal(e, 20, 1, 101) == 0, "arm B");
  CHECK(orv_trigger_arm_at_tick(e, 5, 1, 102) == 0, "arm tick");
  CHECK(orv_trigger_arm_after_task(e, 20, 2, 1) == -101, "bad kind");
  size_t armed = 0;
  CHECK(orv_trigger_armed_count(e, &armed) == 0 && armed == 3, "armed 3");
  CHECK(orv_workflow_submit(w, 20, &seq) == 0 && orv_workflow_complete(w, 20, &seq) == 0 &&
            orv_workflow_wait_for_seq(w, seq, 5000) == 0,
        "task 20 done");
  uint32_t kinds[4];
  uint64_t out_ids[4];
  size_t fired = 0;
  CHECK(orv_trigger_on_task_change(e, 20, 0, kinds, out_ids, 1, &fired) == 0 && fired == 2 && kinds[0] == 0 &&
            out_ids[0] == 100,
        "first of two");
  CHECK(orv_trigger_on_tick(e, 5, kinds, out_ids, 4, &fired) == 0 && fired == 2 && out_ids[0] == 101 &&
            kinds[0] == 1 && out_ids[1] == 102,
        "the kept action first, then the tick");
  orv_workflow_adapter_free(w);
  CHECK(orv_trigger_on_task_change(e, 20, 0, kinds, out_ids, 4, &fired) == 0 && fired == 0,
        "engine outlives the adapter handle");
  orv_trigger_engine_free(e);
  CHECK(orv_trigger_armed_count(e, &armed) == -8, "freed engine");
  orv_trigger_engine_free(e);
}

struct blocked_reader {
  OrvTasksWatchHandle* watch;
  int32_t rc;
};

static void* read_next(void* arg) {
  struct blocked_reader* r = (struct blocked_reader*)arg;
  char* json = NULL;
  uint64_t len = 0;
  r->rc = orv_tasks_watch_next(r->watch, 0, &json, &len);
  orv_free_string(json);
  return NULL;
}

/* Freeing a watch lets a reader blocked without a time limit go. */
static void watch_free_releases_reader(OrvRedexHandle* redex) {
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_tasks_adapter_open(redex, 77, 0, &t) == 0, "open");
  char* snap = NULL;
  uint64_t len = 0;
  OrvTasksWatchHandle* w = NULL;
  CHECK(orv_tasks_snapshot_and_watch(t, NULL, &snap, &len, &w) == 0, "watch");
  orv_free_string(snap);
  struct blocked_reader r = {w, -100};
  pthread_t th;
  pthread_create(&th, NULL, read_next, &r);
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, NULL);
  orv_tasks_watch_free(w);
  pthread_join(th, NULL);
  /* -8 only if the reader had not started before the free. */
  CHECK(r.rc == 2 || r.rc == -8, "blocked reader ended: %d", r.rc);
  orv_tasks_adapter_close(t);
  orv_tasks_adapter_free(t);
}

struct creator {
  OrvTasksAdapterHandle* t;
  uint64_t base;
  int failures;
};

static void* create_many(void* arg) {
  struct creator* c = (struct creator*)arg;
  for (uint64_t i = 0; i < 1000; ++i) {
    uint64_t seq = 0;
    if (orv_tasks_create(c->t, c->base + i, "x", i, &seq) != 0) ++c->failures;
  }
  return NULL;
}

static void concurrency_selftest(void) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_tasks_adapter_open(redex, 5, 0, &t) == 0, "open");
  pthread_t threads[8];
  struct creator cs[8];
  for (int k = 0; k < 8; ++k) {
    cs[k].t = t;
    cs[k].base = (uint64_t)k * 1000;
    cs[k].failures = 0;
    pthread_create(&threads[k], NULL, create_many, &cs[k]);
  }
  for (int k = 0; k < 8; ++k) {
    pthread_join(threads[k], NULL);
    CHECK(cs[k].failures == 0, "thread %d failures", k);
  }
  CHECK(orv_tasks_wait_for_seq(t, 7999, 10000) == 0, "all folded");
  char* json = NULL;
  uint64_t len = 0;
  CHECK(orv_tasks_list(t, NULL, &json, &len) == 0, "list");
  size_t n = 0;
  for (const char* p = json; (p = strstr(p, "{\"id\":")) != NULL; ++p) ++n;
  CHECK(n == 8000, "8000 distinct tasks, got %zu", n);
  orv_free_string(json);
  orv_tasks_adapter_close(t);
  orv_tasks_adapter_free(t);
  orv_redex_free(redex);
}

/* Close, free and open the same directory again at once, over and over: the
 * close hands the channels back before it returns, so no open finds them
 * still held by the manager just freed. Each round sees every earlier one. */
static void orvdb_reopen_selftest(void) {
  char dir[] = "/tmp/orv-c11-db-XXXXXX";
  CHECK(mkdtemp(dir) != NULL, "mkdtemp");
  const char* config = "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}";
  for (uint64_t round = 0; round < 25; ++round) {
    OrvRedexHandle* redex = orv_redex_new(dir);
    OrvDbHandle* db = NULL;
    int32_t rc = orv_orvdb_open(redex, config, &db);
    CHECK(rc == 0, "round %llu: reopen at once, got %d", (unsigned long long)round, rc);
    if (rc != 0) {
      orv_redex_free(redex);
      break;
    }
    OrvTasksAdapterHandle* t = NULL;
    uint64_t seq = 0;
    CHECK(orv_orvdb_tasks(db, &t) == 0, "tasks model");
    CHECK(orv_tasks_create(t, round + 1, "r", 1, &seq) == 0, "create");
    CHECK(orv_tasks_wait_for_seq(t, seq, 0) == 0, "own write folded");
    char* json = task_list(t, NULL, &rc);
    size_t n = 0;
    for (const char* p = json; p != NULL && (p = strstr(p, "{\"id\":")) != NULL; ++p) ++n;
    CHECK(rc == 0 && n == round + 1, "round %llu sees %zu tasks", (unsigned long long)round, n);
    orv_free_string(json);
    orv_tasks_adapter_free(t);
    CHECK(orv_orvdb_close(db) == 0, "close");
    orv_orvdb_free(db);
    orv_redex_free(redex);
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK(system(cmd) == 0, "remove %s", dir);
}

/* The same for the tasks and memories adapters opened on their own: each
 * close hands its channel back before it returns. */
static void adapter_reopen_selftest(void) {
  char dir[] = "/tmp/orv-c11-dba-XXXXXX";
  CHECK(mkdtemp(dir) != NULL, "mkdtemp");
  for (uint64_t round = 0; round < 25; ++round) {
    OrvRedexHandle* redex = orv_redex_new(dir);
    OrvTasksAdapterHandle* t = NULL;
    OrvMemoriesAdapterHandle* m = NULL;
    int32_t rt = orv_tasks_adapter_open(redex, 6, 1, &t);
    int32_t rm = orv_memories_adapter_open(redex, 6, 1, &m);
    CHECK(rt == 0 && rm == 0, "round %llu: reopen at once, got tasks %d, memories %d", (unsigned long long)round,
          rt, rm);
    if (rt == 0) {
      uint64_t seq = 0;
      int32_t rc = 0;
      CHECK(orv_tasks_create(t, round + 1, "r", 1, &seq) == 0 && orv_tasks_wait_for_seq(t, seq, 0) == 0,
            "task folded");
      char* json = task_list(t, NULL, &rc);
      size_t n = 0;
      for (const char* p = json; p != NULL && (p = strstr(p, "{\"id\":")) != NULL; ++p) ++n;
      CHECK(rc == 0 && n == round + 1, "round %llu sees %zu tasks", (unsigned long long)round, n);
      orv_free_string(json);
      CHECK(orv_tasks_adapter_close(t) == 0, "tasks close");
      orv_tasks_adapter_free(t);
    }
    if (rm == 0) {
      char input[96];
      snprintf(input, sizeof input, "{\"id\":%llu,\"content\":\"c\",\"tags\":[],\"source\":\"\",\"now_ns\":1}",
               (unsigned long long)round + 1);
      uint64_t seq = 0;
      CHECK(orv_memories_store(m, input, &seq) == 0 && orv_memories_wait_for_seq(m, seq, 0) == 0, "memory folded");
      CHECK(orv_memories_adapter_close(m) == 0, "memories close");
      orv_memories_adapter_free(m);
    }
    orv_redex_free(redex);
    if (rt != 0 || rm != 0) break;
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK(system(cmd) == 0, "remove %s", dir);
}

/* Flips the last payload byte of the given record of a closed channel
 * ("idx": a 24-byte header, then 24-byte records: seq, offset, length, ...). */
static int corrupt_payload(const char* gen_dir, int record) {
  char path[512];
  unsigned char rec[24];
  snprintf(path, sizeof path, "%s/idx", gen_dir);
  FILE* idx = fopen(path, "rb");
  if (idx == NULL) return 1;
  int ok = fseek(idx, 24 + record * 24L, SEEK_SET) == 0 && fread(rec, 1, 24, idx) == 24;
  fclose(idx);
  if (!ok) return 1;
  long offset = (long)((uint32_t)rec[8] | (uint32_t)rec[9] << 8 | (uint32_t)rec[10] << 16 | (uint32_t)rec[11] << 24);
  long len = (long)((uint32_t)rec[12] | (uint32_t)rec[13] << 8 | (uint32_t)rec[14] << 16 | (uint32_t)rec[15] << 24);
  snprintf(path, sizeof path, "%s/dat", gen_dir);
  FILE* dat = fopen(path, "r+b");
  if (dat == NULL) return 1;
  int c = fseek(dat, offset + len - 1, SEEK_SET) == 0 ? fgetc(dat) : EOF;
  ok = c != EOF && fseek(dat, offset + len - 1, SEEK_SET) == 0 && fputc(c ^ 0xff, dat) != EOF;
  return fclose(dat) == 0 && ok ? 0 : 1;
}

/* A record found corrupt on reopen: token waits at or past it answer -107
 * at once, whatever their deadline, instead of timing out for ever. */
static void corrupt_record_selftest(void) {
  char dir[] = "/tmp/orv-c11-dbc-XXXXXX";
  CHECK(mkdtemp(dir) != NULL, "mkdtemp");
  const char* config = "{\"origin_hash\":11,\"persistent\":true,\"with_tasks\":true}";
  for (int round = 0; round < 2; ++round) {
    OrvRedexHandle* redex = orv_redex_new(dir);
    OrvDbHandle* db = NULL;
    OrvTasksAdapterHandle* t = NULL;
    uint64_t seq = 0;
    CHECK(orv_orvdb_open(redex, config, &db) == 0 && orv_orvdb_tasks(db, &t) == 0, "open round %d", round);
    if (round == 0) {
      for (uint64_t id = 0; id < 4; ++id) CHECK(orv_tasks_create(t, id, "task", 1, &seq) == 0, "create");
      CHECK(orv_tasks_wait_for_seq(t, seq, 0) == 0, "folded");
    } else {
      CHECK(orv_tasks_wait_for_token(t, 11, 0, 0) == 0, "before the hole");
      CHECK(orv_tasks_wait_for_token(t, 11, 1, 0) == -107, "the corrupt record, polled");
      CHECK(orv_tasks_wait_for_token(t, 11, 3, 600000) == -107, "past it, with a deadline");
      CHECK(orv_tasks_wait_for_seq(t, 3, 0) == 0, "the fold goes past it");
    }
    orv_tasks_adapter_free(t);
    CHECK(orv_orvdb_close(db) == 0, "close");
    orv_orvdb_free(db);
    orv_redex_free(redex);
    if (round == 0) {
      char gen[256];
      snprintf(gen, sizeof gen, "%s/daduzo/tasks/v0000000001", dir);
      CHECK(corrupt_payload(gen, 1) == 0, "corrupt record 1");
    }
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK(system(cmd) == 0, "remove %s", dir);
}

static int selftest(void) {
  orvdb_reopen_selftest();
  adapter_reopen_selftest();
  corrupt_record_selftest();
  OrvRedexHandle* redex = orv_redex_new(NULL);
  tasks_selftest(redex);
  memories_selftest(redex);
  orvdb_selftest(redex);
  workflow_selftest(redex);
  watch_free_releases_reader(redex);
  orv_redex_free(redex);
  concurrency_selftest();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

static int mutate(const char* dir, uint64_t origin, long count) {
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvTasksAdapterHandle* t = NULL;
  OrvMemoriesAdapterHandle* m = NULL;
  if (orv_tasks_adapter_open(redex, origin, 1, &t) != 0 || orv_memories_adapter_open(redex, origin, 1, &m) != 0) {
    fprintf(stderr, "open failed\n");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char input[256];
  for (long i = 0;; ++i) {
    uint64_t seq = 0, id = (uint64_t)(i % 997);
    int32_t rc = 0;
    switch (i % 7) {
      case 0: rc = orv_tasks_create(t, id, i % 2 ? "Straße" : "plain", (uint64_t)i, &seq); break;
      case 1: rc = orv_tasks_rename(t, id, "renamed \"q\"", (uint64_t)i, &seq); break;
      case 2: rc = orv_tasks_complete(t, id, (uint64_t)i, &seq); break;
      case 3: rc = orv_tasks_delete(t, (uint64_t)(i % 13), &seq); break;
      case 4:
        snprintf(input, sizeof input,
                 "{\"id\":%llu,\"content\":\"c%ld\",\"tags\":[\"t%ld\",\"x\"],\"source\":\"s\",\"now_ns\":%ld}",
                 (unsigned long long)id, i, i % 5, i);
        rc = orv_memories_store(m, input, &seq);
        break;
      case 5: rc = orv_memories_pin(m, id, (uint64_t)i, &seq); break;
      default: rc = (i % 3) ? orv_memories_unpin(m, id, (uint64_t)i, &seq) : orv_memories_delete(m, id, &seq);
    }
    if (rc != 0) {
      fprintf(stderr, "mutation %ld failed: %d\n", i, rc);
      return 1;
    }
    if (i + 1 == count) {
      printf("done\n");
      fflush(stdout);
    }
  }
}

static int dump(const char* dir, uint64_t origin) {
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvTasksAdapterHandle* t = NULL;
  OrvMemoriesAdapterHandle* m = NULL;
  if (orv_tasks_adapter_open(redex, origin, 1, &t) != 0 || orv_memories_adapter_open(redex, origin, 1, &m) != 0) {
    fprintf(stderr, "open failed\n");
    return 1;
  }
  char* a = NULL;
  char* b = NULL;
  uint64_t la = 0, lb = 0;
  if (orv_tasks_list(t, "{\"order_by\":\"id_asc\"}", &a, &la) != 0 ||
      orv_memories_list(m, "{\"order_by\":\"id_asc\"}", &b, &lb) != 0) {
    return 1;
  }
  uint64_t seq = 0;
  if (orv_tasks_create(t, 123456789, "probe", 0, &seq) != 0) return 1;
  printf("%s\n%s\n%llu\n", a, b, (unsigned long long)seq);
  orv_free_string(a);
  orv_free_string(b);
  orv_tasks_adapter_close(t);
  orv_memories_adapter_close(m);
  return 0;
}

static int write_file(const char* path, const uint8_t* data, uint64_t len) {
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  size_t n = fwrite(data, 1, (size_t)len, f);
  return fclose(f) != 0 || n != (size_t)len;
}

static uint8_t* read_file(const char* path, uint64_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  uint8_t* data = malloc(1 << 20);
  *len = data ? fread(data, 1, 1 << 20, f) : 0;
  fclose(f);
  return data;
}

static int print_db_lists(OrvDbHandle* db) {
  OrvTasksAdapterHandle* t = NULL;
  OrvMemoriesAdapterHandle* m = NULL;
  char* a = NULL;
  char* b = NULL;
  uint64_t la = 0, lb = 0;
  if (orv_orvdb_tasks(db, &t) != 0 || orv_orvdb_memories(db, &m) != 0 ||
      orv_tasks_list(t, "{\"order_by\":\"id_asc\"}", &a, &la) != 0 ||
      orv_memories_list(m, "{\"order_by\":\"id_asc\"}", &b, &lb) != 0) {
    return 1;
  }
  printf("%s\n%s\n", a, b);
  orv_free_string(a);
  orv_free_string(b);
  orv_tasks_adapter_free(t);
  orv_memories_adapter_free(m);
  return 0;
}

static int bundle_write(const char* path, uint64_t origin) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  char config[128];
  snprintf(config, sizeof config, "{\"origin_hash\":%llu,\"with_tasks\":true,\"with_memories\":true}",
           (unsigned long long)origin);
  OrvDbHandle* db = NULL;
  OrvTasksAdapterHandle* t = NULL;
  OrvMemoriesAdapterHandle* m = NULL;
  if (orv_orvdb_open(redex, config, &db) != 0 || orv_orvdb_tasks(db, &t) != 0 || orv_orvdb_memories(db, &m) != 0) {
    return 1;
  }
  uint64_t seq = 0;
  int rc = orv_tasks_create(t, 3, "Straße", 5, &seq) | orv_tasks_create(t, 1, "a \"q\"", 6, &seq) |
           orv_tasks_complete(t, 3, 9, &seq) | orv_tasks_wait_for_seq(t, seq, 0);
  rc |= orv_memories_store(m, "{\"id\":2,\"content\":\"hi\",\"tags\":[\"a\",\"b\"],\"source\":\"s\",\"now_ns\":5}",
                           &seq);
  rc |= orv_memories_store(m, "{\"id\":1,\"content\":\"\\u00e9\",\"tags\":[],\"source\":\"\",\"now_ns\":6}", &seq);
  rc |= orv_memories_pin(m, 2, 7, &seq) | orv_memories_wait_for_seq(m, seq, 0);
  uint8_t* bundle = NULL;
  uint64_t len = 0;
  if (rc != 0 || orv_orvdb_snapshot(db, &bundle, &len) != 0 || write_file(path, bundle, len) != 0) return 1;
  orv_orvdb_free_bundle(bundle, len);
  orv_tasks_adapter_free(t);
  orv_memories_adapter_free(m);
  rc = print_db_lists(db);
  orv_orvdb_close(db);
  return rc;
}

static int bundle_read(const char* path, uint64_t origin) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  char config[128];
  snprintf(config, sizeof config, "{\"origin_hash\":%llu,\"with_tasks\":true,\"with_memories\":true}",
           (unsigned long long)origin);
  uint64_t len = 0;
  uint8_t* bundle = read_file(path, &len);
  OrvDbHandle* db = NULL;
  if (!bundle || orv_orvdb_open_from_snapshot(redex, config, bundle, len, &db) != 0) return 1;
  free(bundle);
  int rc = print_db_lists(db);
  orv_orvdb_close(db);
  return rc;
}

/* One line: for ids 1 to 6, "id:step:status:attempts" or "id:-", then
 * "|" and the subtree of 1. */
static int workflow_dump(OrvWorkflowAdapterHandle* w) {
  for (uint64_t id = 1; id <= 6; ++id) {
    int32_t found = 0;
    uint32_t step = 0, status = 0, attempts = 0;
    if (orv_workflow_get(w, id, &found, &step, &status, &attempts) != 0) return 1;
    if (found) {
      printf("%llu:%u:%u:%u ", (unsigned long long)id, step, status, attempts);
    } else {
      printf("%llu:- ", (unsigned long long)id);
    }
  }
  uint64_t ids[16];
  uint64_t n = 0;
  if (orv_workflow_subtree(w, 1, ids, 16, &n) != 0) return 1;
  printf("|");
  for (uint64_t i = 0; i < n; ++i) printf(" %llu", (unsigned long long)ids[i]);
  printf("\n");
  return 0;
}

static int workflow_write(const char* path, uint64_t origin) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvWorkflowAdapterHandle* w = NULL;
  if (orv_workflow_adapter_open(redex, origin, 0, &w) != 0) return 1;
  uint64_t seq = 0;
  int rc = 0;
  for (uint64_t id = 1; id <= 5; ++id) rc |= orv_workflow_submit(w, id, &seq);
  rc |= orv_workflow_link(w, 1, 2, &seq) | orv_workflow_link(w, 2, 3, &seq) | orv_workflow_link(w, 1, 4, &seq);
  rc |= orv_workflow_start(w, 2, &seq) | orv_workflow_advance(w, 2, &seq) | orv_workflow_retry(w, 2, &seq);
  rc |= orv_workflow_complete(w, 3, &seq) | orv_workflow_fail(w, 4, &seq) | orv_workflow_block(w, 5, &seq);
  rc |= orv_workflow_wait_for_seq(w, seq, 0);
  uint8_t buf[4096];
  uint64_t len = 0, last = 0;
  int32_t has_last = 0;
  if (rc != 0 || orv_workflow_snapshot(w, buf, sizeof buf, &len, &last, &has_last) != 0 ||
      write_file(path, buf, len) != 0) {
    return 1;
  }
  rc = workflow_dump(w);
  orv_workflow_adapter_free(w);
  return rc;
}

static int workflow_read(const char* path, uint64_t origin) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  uint64_t len = 0;
  uint8_t* state = read_file(path, &len);
  OrvWorkflowAdapterHandle* w = NULL;
  if (!state || orv_workflow_open_from_snapshot(redex, origin, 0, state, len, 0, 0, &w) != 0) return 1;
  free(state);
  int rc = workflow_dump(w);
  orv_workflow_adapter_free(w);
  return rc;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "selftest") == 0) return selftest();
  if (argc == 5 && strcmp(argv[1], "mutate") == 0) return mutate(argv[2], strtoull(argv[3], NULL, 0), atol(argv[4]));
  if (argc == 4 && strcmp(argv[1], "dump") == 0) return dump(argv[2], strtoull(argv[3], NULL, 0));
  if (argc == 4) {
    uint64_t origin = strtoull(argv[3], NULL, 0);
    if (strcmp(argv[1], "bundle-write") == 0) return bundle_write(argv[2], origin);
    if (strcmp(argv[1], "bundle-read") == 0) return bundle_read(argv[2], origin);
    if (strcmp(argv[1], "workflow-write") == 0) return workflow_write(argv[2], origin);
    if (strcmp(argv[1], "workflow-read") == 0) return workflow_read(argv[2], origin);
  }
  fprintf(stderr, "usage: orv_c11_db selftest | mutate|dump|bundle-write|bundle-read|workflow-write|workflow-read "
                  "<dir or file> <origin> [<count>]\n");
  return 2;
}
