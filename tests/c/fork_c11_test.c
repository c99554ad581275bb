/* A bus handle used in a child after fork(), from strict C11: the bus's
 * threads exist only in the parent, so every bus function given the
 * parent's handle answers -12 at once (nothing spins, nothing claims an
 * event was taken), the child can make and use a bus of its own, and the
 * parent's bus is untouched. A started mesh node of the parent is refused
 * the same way: its loops run only in the parent, so an accept, connect,
 * shutdown or free in the child would wait on them for ever. The parent's
 * event log and task model are refused too: an append in the child would
 * take a sequence number the parent hands out again, and one of the two
 * acknowledged events would be lost from the persistent log. The event log, task model, mesh and blob
 * functions the parent used before the fork serve the child's own handles
 * too: nothing the child makes waits on the parent's threads. */
#include <orv/orv.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

enum { kOtherProcess = -12 };

static const char* const kConfig = "{\"num_shards\":2,\"ring_buffer_capacity\":1024}";

/* Every bus function on the parent's handle; each must refuse. */
static void use_parents_bus(OrvBusHandle* bus) {
  const uint8_t* payloads[1] = {(const uint8_t*)"{\"n\":2}"};
  const ptrdiff_t lens[1] = {7};
  IngestResult ingested;
  Stats stats;
  PollResult polled;
  char buffer[512];
  memset(&ingested, 0, sizeof ingested);
  memset(&polled, 0, sizeof polled);
  CHECK(orv_ingest(bus, "{\"n\":1}", 7) == kOtherProcess, "orv_ingest");
  CHECK(orv_ingest_batch(bus, "[1,2]") == kOtherProcess, "orv_ingest_batch");
  CHECK(orv_ingest_raw(bus, payloads[0], lens[0]) == kOtherProcess, "orv_ingest_raw");
  CHECK(orv_ingest_raw_ex(bus, payloads[0], lens[0], &ingested) == kOtherProcess, "orv_ingest_raw_ex");
  CHECK(orv_ingest_raw_batch(bus, payloads, lens, 1) == kOtherProcess, "orv_ingest_raw_batch");
  CHECK(orv_flush(bus) == kOtherProcess, "orv_flush");
  CHECK(orv_stats(bus, buffer, sizeof buffer) == kOtherProcess, "orv_stats");
  CHECK(orv_stats_ex(bus, &stats) == kOtherProcess, "orv_stats_ex");
  CHECK(orv_num_shards(bus) == 0, "orv_num_shards");
  CHECK(orv_poll(bus, NULL, buffer, sizeof buffer) == kOtherProcess, "orv_poll");
  CHECK(orv_poll_ex(bus, 10, NULL, &polled) == kOtherProcess && polled.events == NULL, "orv_poll_ex");
  CHECK(orv_shutdown(bus) == kOtherProcess, "orv_shutdown");
  /* A refused shutdown closed nothing: the answer stays the same. */
  CHECK(orv_ingest(bus, "{\"n\":1}", 7) == kOtherProcess, "orv_ingest after orv_shutdown");
}

/* The child's own bus works as any other. */
static void use_own_bus(void) {
  OrvBusHandle* own = orv_init(kConfig);
  CHECK(own != NULL, "orv_init in the child");
  if (own == NULL) return;
  CHECK(orv_ingest(own, "{\"n\":3}", 7) == 0, "ingest on the child's bus");
  CHECK(orv_flush(own) == 0, "flush on the child's bus");
  Stats s;
  CHECK(orv_stats_ex(own, &s) == 0 && s.events_ingested == 1, "stats on the child's bus");
  CHECK(orv_shutdown(own) == 0, "shutdown of the child's bus");
}

static const char* const kMeshConfig =
    "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
    "\"cc3b66b6cbafce69b4a328aee349271caa670adbaea42336866ff71b65ea6b60\"}";

/* One round of the event log, a task model, a mesh node and a blob adapter:
 * what makes each of their process-wide runtimes and then waits on it. */
static void use_areas(const char* who, const char* blob_root) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvRedexFileHandle* file = NULL;
  OrvRedexTailHandle* tail = NULL;
  CHECK(orv_redex_open_file(redex, "fork/log", NULL, &file) == 0, "%s: open a channel", who);
  CHECK(file != NULL && orv_redex_file_tail(file, 0, &tail) == 0, "%s: tail the channel", who);
  if (tail != NULL) {
    char* json = NULL;
    size_t len = 0;
    CHECK(orv_redex_tail_next(tail, 50, &json, &len) == 1, "%s: an empty tail times out", who);
    uint64_t seq = 9;
    CHECK(orv_redex_file_append(file, (const uint8_t*)"e", 1, &seq) == 0 && seq == 0, "%s: append", who);
    CHECK(orv_redex_tail_next(tail, 5000, &json, &len) == 0 && json != NULL, "%s: the tail has the event", who);
    orv_free_string(json);
    orv_redex_tail_free(tail);
  }
  orv_redex_file_free(file);

  OrvTasksAdapterHandle* tasks = NULL;
  CHECK(orv_tasks_adapter_open(redex, 1, 0, &tasks) == 0, "%s: open the task model", who);
  if (tasks != NULL) {
    uint64_t seq = 0;
    CHECK(orv_tasks_create(tasks, 1, "t", 5, &seq) == 0, "%s: create a task", who);
    CHECK(orv_tasks_wait_for_seq(tasks, seq, 5000) == 0, "%s: the model folds the task", who);
    CHECK(orv_tasks_adapter_close(tasks) == 0, "%s: close the task model", who);
    orv_tasks_adapter_free(tasks);
  }
  orv_redex_free(redex);

  OrvMeshHandle* mesh = NULL;
  CHECK(orv_mesh_new(kMeshConfig, &mesh) == 0, "%s: make a mesh node", who);
  if (mesh != NULL) {
    CHECK(orv_mesh_start(mesh) == 0 && orv_mesh_shutdown(mesh) == 0, "%s: start and stop the mesh node", who);
    orv_mesh_free(mesh);
  }

  CHECK(orv_blob_register_fs_adapter(who, blob_root) == 0, "%s: register a blob adapter", who);
  uint8_t* ref = NULL;
  uint64_t ref_len = 0;
  CHECK(orv_blob_publish(who, "file://b", (const uint8_t*)"blob", 4, &ref, &ref_len) == 0, "%s: publish a blob", who);
  orv_blob_free_buffer(ref, (ptrdiff_t)ref_len);
  CHECK(orv_blob_unregister_adapter(who) == 1, "%s: unregister the blob adapter", who);
}

/* Every blocking or status mesh function on the parent's started node. */
static void use_parents_mesh(OrvMeshHandle* mesh) {
  static const char* const kKey = "cc3b66b6cbafce69b4a328aee349271caa670adbaea42336866ff71b65ea6b60";
  char* text = NULL;
  size_t len = 7;
  uint8_t id[32];
  CHECK(orv_mesh_accept(mesh, 5, &text, &len) == kOtherProcess && text == NULL, "orv_mesh_accept");
  CHECK(orv_mesh_connect(mesh, "127.0.0.1:9", kKey, 5) == kOtherProcess, "orv_mesh_connect");
  CHECK(orv_mesh_connect_direct(mesh, 5, kKey, 6) == kOtherProcess, "orv_mesh_connect_direct");
  CHECK(orv_mesh_start(mesh) == kOtherProcess, "orv_mesh_start");
  CHECK(orv_mesh_entity_id(mesh, id) == kOtherProcess, "orv_mesh_entity_id");
  CHECK(orv_mesh_recv_shard(mesh, 0, 10, &text, &len) == kOtherProcess && text == NULL, "orv_mesh_recv_shard");
  CHECK(orv_mesh_publish(mesh, "fork/c", (const uint8_t*)"x", 1, NULL, &text, &len) == kOtherProcess,
        "orv_mesh_publish");
  CHECK(orv_mesh_arc_clone(mesh) == NULL, "orv_mesh_arc_clone");
  CHECK(orv_mesh_shutdown(mesh) == kOtherProcess, "orv_mesh_shutdown");
  /* Refused, and nothing closed: the free leaves the parent's node alone. */
  orv_mesh_free(mesh);
  CHECK(orv_mesh_shutdown(mesh) == kOtherProcess, "orv_mesh_shutdown after orv_mesh_free");
}

/* Every writing or waiting event-log and task-model function on the
 * parent's handles; each must refuse. */
static void use_parents_log(OrvRedexHandle* redex, OrvRedexFileHandle* file, OrvRedexTailHandle* tail,
                            OrvTasksAdapterHandle* tasks) {
  uint64_t seq = 77;
  char* json = NULL;
  size_t len = 0;
  uint64_t list_len = 0;
  OrvRedexFileHandle* again = NULL;
  OrvTasksAdapterHandle* more = NULL;
  CHECK(orv_redex_file_append(file, (const uint8_t*)"child", 5, &seq) == kOtherProcess && seq == 77,
        "orv_redex_file_append");
  CHECK(orv_redex_file_sync(file) == kOtherProcess, "orv_redex_file_sync");
  CHECK(orv_redex_file_read_range(file, 0, 10, &json, &len) == kOtherProcess, "orv_redex_file_read_range");
  CHECK(orv_redex_tail_next(tail, 50, &json, &len) == kOtherProcess && json == NULL, "orv_redex_tail_next");
  CHECK(orv_redex_open_file(redex, "fork/kept", "{\"persistent\":true}", &again) == kOtherProcess && again == NULL,
        "orv_redex_open_file");
  CHECK(orv_tasks_adapter_open(redex, 2, 1, &more) == kOtherProcess && more == NULL, "orv_tasks_adapter_open");
  CHECK(orv_tasks_create(tasks, 9, "child", 5, &seq) == kOtherProcess && seq == 77, "orv_tasks_create");
  CHECK(orv_tasks_wait_for_seq(tasks, 0, 0) == kOtherProcess, "orv_tasks_wait_for_seq");
  CHECK(orv_tasks_list(tasks, NULL, &json, &list_len) == kOtherProcess, "orv_tasks_list");
  CHECK(orv_tasks_adapter_close(tasks) == kOtherProcess, "orv_tasks_adapter_close");
  CHECK(orv_redex_file_close(file) == kOtherProcess, "orv_redex_file_close");
  /* The frees leave the parent's handles alone: still refused, not closed. */
  orv_tasks_adapter_free(tasks);
  orv_redex_tail_free(tail);
  orv_redex_file_free(file);
  orv_redex_free(redex);
  CHECK(orv_redex_file_append(file, (const uint8_t*)"child", 5, &seq) == kOtherProcess, "append after the frees");
}

int main(void) {
  OrvBusHandle* bus = orv_init(kConfig);
  CHECK(bus != NULL, "orv_init");
  if (bus == NULL) return 1;
  CHECK(orv_ingest(bus, "{\"n\":0}", 7) == 0, "ingest before fork");
  char blob_root[] = "/tmp/orv-fork-blobs.XXXXXX";
  CHECK(mkdtemp(blob_root) != NULL, "mkdtemp");
  use_areas("parent", blob_root);
  OrvMeshHandle* mesh = NULL;
  CHECK(orv_mesh_new(kMeshConfig, &mesh) == 0 && orv_mesh_start(mesh) == 0, "start the parent's mesh node");
  char log_root[] = "/tmp/orv-fork-log.XXXXXX";
  CHECK(mkdtemp(log_root) != NULL, "mkdtemp");
  OrvRedexHandle* log = orv_redex_new(log_root);
  OrvRedexFileHandle* file = NULL;
  OrvRedexTailHandle* tail = NULL;
  OrvTasksAdapterHandle* tasks = NULL;
  uint64_t seq = 9;
  CHECK(orv_redex_open_file(log, "fork/kept", "{\"persistent\":true,\"fsync_every_n\":1}", &file) == 0,
        "open a persistent channel");
  CHECK(file != NULL && orv_redex_file_append(file, (const uint8_t*)"zero", 4, &seq) == 0 && seq == 0,
        "append before fork");
  CHECK(file != NULL && orv_redex_file_tail(file, 1, &tail) == 0, "tail before fork");
  CHECK(orv_tasks_adapter_open(log, 1, 1, &tasks) == 0, "open a persistent task model");

  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    /* A call that spins or waits for the parent's threads ends here. */
    alarm(20);
    use_parents_bus(bus);
    if (mesh != NULL) use_parents_mesh(mesh);
    if (file != NULL && tail != NULL && tasks != NULL) use_parents_log(log, file, tail, tasks);
    use_own_bus();
    use_areas("child", blob_root);
    fflush(NULL);
    _exit(failed == 0 ? 0 : 1);
  }
  int status = 0;
  CHECK(waitpid(child, &status, 0) == child, "waitpid");
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "child %s %d", WIFSIGNALED(status) ? "killed by signal" : "exit",
        WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));

  /* The parent's bus is as it was. */
  CHECK(orv_ingest(bus, "{\"n\":4}", 7) == 0, "ingest after fork");
  CHECK(orv_flush(bus) == 0, "flush after fork");
  Stats s;
  CHECK(orv_stats_ex(bus, &s) == 0 && s.events_ingested == 2, "parent's count after fork");
  CHECK(orv_shutdown(bus) == 0, "shutdown");
  /* The parent's node is as it was. */
  uint8_t id[32];
  CHECK(orv_mesh_entity_id(mesh, id) == 0, "the parent's mesh node after fork");
  CHECK(orv_mesh_shutdown(mesh) == 0, "shutdown of the parent's mesh node");
  orv_mesh_free(mesh);
  /* The parent's log is as it was: its next append takes sequence 1 and
   * stays there once the channel is read back from disk. */
  CHECK(orv_redex_file_append(file, (const uint8_t*)"parent", 6, &seq) == 0 && seq == 1, "append after fork");
  CHECK(orv_redex_file_close(file) == 0, "close the channel");
  CHECK(orv_tasks_adapter_close(tasks) == 0, "close the task model");
  orv_tasks_adapter_free(tasks);
  orv_redex_tail_free(tail);
  orv_redex_file_free(file);
  orv_redex_free(log);
  OrvRedexHandle* reread = orv_redex_new(log_root);
  OrvRedexFileHandle* back = NULL;
  CHECK(orv_redex_open_file(reread, "fork/kept", "{\"persistent\":true}", &back) == 0, "reopen the channel");
  if (back != NULL) {
    char* json = NULL;
    size_t len = 0;
    CHECK(orv_redex_file_read_range(back, 0, 10, &json, &len) == 0, "read the channel back");
    /* "zero" and "parent" in hex, and nothing else. */
    CHECK(json != NULL && strstr(json, "\"7a65726f\"") != NULL && strstr(json, "\"706172656e74\"") != NULL &&
              strstr(json, "\"seq\":2") == NULL,
          "the log holds both of the parent's events: %s", json ? json : "(none)");
    orv_free_string(json);
    orv_redex_file_free(back);
  }
  orv_redex_free(reread);
  char remove_log[64];
  snprintf(remove_log, sizeof remove_log, "rm -rf %s", log_root);
  CHECK(system(remove_log) == 0, "remove the log directory");
  char remove_root[64];
  snprintf(remove_root, sizeof remove_root, "rm -rf %s", blob_root);
  CHECK(system(remove_root) == 0, "remove the blob directory");

  if (failed) {
    fprintf(stderr, "%d checks failed\n", failed);
    return 1;
  }
  printf("fork: every bus, mesh and event-log function refuses the parent's handle in the child; the child's own handles work\n");
  return 0;
}
