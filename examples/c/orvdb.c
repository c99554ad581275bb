/* OrvDB: tasks and memories kept as folds over event-log channels, in a
 * temporary directory. Writes return at once with a sequence number; a
 * reader that must see its own write waits for it first. The second half
 * opens the directory again, as a restarted program would.
 *
 *   orvdb       (no arguments; exits 0 when every step worked) */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_support.h"

static uint64_t now_ns(void) {
  struct timespec ts;
  timespec_get(&ts, TIME_UTC);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The writer's origin hash: a 64-bit id derived from an identity's public
 * key. Every event a model writes carries it, and a write token (origin and
 * sequence number) is only answered by a model of the same origin. */
static uint64_t origin_of_new_identity(void) {
  OrvIdentityHandle* id = NULL;
  int32_t rc = orv_identity_generate(&id);
  if (rc != 0) fail("orv_identity_generate", rc);
  uint64_t origin = orv_identity_origin_hash(id);
  orv_identity_free(id);
  return origin;
}

static OrvDbHandle* open_db(OrvRedexHandle* redex, uint64_t origin) {
  char config[160];
  snprintf(config, sizeof config,
           "{\"origin_hash\":%" PRIu64 ",\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}", origin);
  OrvDbHandle* db = NULL;
  int32_t rc = orv_orvdb_open(redex, config, &db);
  if (rc != 0) fail("orv_orvdb_open", rc);
  return db;
}

int main(void) {
  char dir[] = "/tmp/orv-example-orvdb.XXXXXX";
  if (mkdtemp(dir) == NULL) fail("mkdtemp", -1);
  const uint64_t origin = origin_of_new_identity();

  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvDbHandle* db = open_db(redex, origin);
  OrvTasksAdapterHandle* tasks = NULL;
  OrvMemoriesAdapterHandle* memories = NULL;
  if (orv_orvdb_tasks(db, &tasks) != 0 || orv_orvdb_memories(db, &memories) != 0) fail("orv_orvdb_tasks", -1);

  uint64_t seq = 0;
  int32_t rc = orv_tasks_create(tasks, 1, "read the concepts page", now_ns(), &seq);
  if (rc == 0) rc = orv_tasks_create(tasks, 2, "run the examples", now_ns(), &seq);
  if (rc == 0) rc = orv_tasks_complete(tasks, 1, now_ns(), &seq);
  if (rc != 0) fail("orv_tasks_create / complete", rc);
  /* Read your own write: wait until the fold has applied it (here by its
   * token, origin and seq, as a reader in another place would be handed). */
  rc = orv_tasks_wait_for_token(tasks, origin, seq, 5000);
  if (rc != 0) fail("orv_tasks_wait_for_token", rc);

  char memory[192];
  snprintf(memory, sizeof memory,
           "{\"id\":1,\"content\":\"the mesh runs on loopback here\",\"tags\":[\"net\",\"example\"],"
           "\"source\":\"orvdb.c\",\"now_ns\":%" PRIu64 "}",
           now_ns());
  rc = orv_memories_store(memories, memory, &seq);
  if (rc == 0) rc = orv_memories_wait_for_seq(memories, seq, 5000);
  if (rc != 0) fail("orv_memories_store", rc);

  char* json = NULL;
  uint64_t len = 0;
  rc = orv_tasks_list(tasks, "{\"status\":\"pending\",\"order_by\":\"id_asc\"}", &json, &len);
  if (rc != 0) fail("orv_tasks_list", rc);
  printf("pending tasks: %s\n", json);
  orv_free_string(json);

  /* Close stops the folds and lets the channels go; then the handles are
   * freed. Without the close a fold keeps running. */
  orv_tasks_adapter_free(tasks);
  orv_memories_adapter_free(memories);
  if ((rc = orv_orvdb_close(db)) != 0) fail("orv_orvdb_close", rc);
  orv_orvdb_free(db);
  orv_redex_free(redex);

  /* Restarted: the models fold their channels again from the files. */
  redex = orv_redex_new(dir);
  db = open_db(redex, origin);
  if (orv_orvdb_tasks(db, &tasks) != 0 || orv_orvdb_memories(db, &memories) != 0) fail("orv_orvdb_tasks", -1);
  rc = orv_tasks_list(tasks, "{\"order_by\":\"id_asc\"}", &json, &len);
  if (rc != 0) fail("orv_tasks_list", rc);
  printf("after reopening, tasks: %s\n", json);
  const int kept = strstr(json, "\"status\":\"completed\"") != NULL && strstr(json, "\"id\":2") != NULL;
  orv_free_string(json);
  rc = orv_memories_list(memories, "{\"tag\":\"net\"}", &json, &len);
  if (rc != 0) fail("orv_memories_list", rc);
  printf("after reopening, memories tagged net: %s\n", json);
  const int kept_memory = strstr(json, "loopback") != NULL;
  orv_free_string(json);
  if (!kept || !kept_memory) fail("the reopened database lost a write", -1);

  orv_tasks_adapter_free(tasks);
  orv_memories_adapter_free(memories);
  orv_orvdb_close(db);
  orv_orvdb_free(db);
  orv_redex_free(redex);
  remove_temp_dir(dir);
  printf("orvdb example: ok\n");
  return 0;
}
