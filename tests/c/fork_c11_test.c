/* A bus handle used in a child after fork(), from strict C11: the bus's
 * threads exist only in the parent, so every bus function given the
 * parent's handle answers -12 at once (nothing spins, nothing claims an
 * event was taken), the child can make and use a bus of its own, and the
 * parent's bus is untouched. A started mesh node of the parent is refused
 * the same way: its loops run only in the parent, so an accept, connect,
 * shutdown or free in the child would wait on them for ever. The parent's
 * event log and task model are refused too: an append in the child would
 * take a sequence number the parent hands out again, and one of the two
 * acknowledged events would be lost from the persistent log. So are the
 * parent's mesh blob adapter (it writes the same log), trigger engine,
 * stream, inbox and query clients, and the replication, greedy-cache,
 * blob-transfer and directory functions given the parent's manager or
 * node; each of those frees leaves the parent's object whole. A mesh
 * reference made in the parent is neither consumed nor let go of in the
 * child: letting go of the last one would end the parent's node there, and
 * the child's own manager may not build on that node. The event log, task model, mesh and blob
 * functions the parent used before the fork serve the child's own handles
 * too: nothing the child makes waits on the parent's threads. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <orv/orv.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "mesh_pair.h"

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
  /* This one answers every failure with its one code. */
  CHECK(orv_register_channel(mesh, "fork/c", 0) == 99, "orv_register_channel");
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

/* What the parent holds besides its bus, node and log. */
struct Held {
  OrvRedexHandle* log;
  OrvMeshHandle* mesh;
  OrvMeshBlobAdapterHandle* blobs;
  uint8_t* ref;
  int64_t ref_len;
  OrvWorkflowAdapterHandle* flows;
  OrvTriggerEngineHandle* engine;
  OrvMeshStreamInboxHandle* inbox;
  OrvMeshHandle* peer;
  OrvMeshStreamHandle* stream;
  OrvFoldQueryClientHandle* folds;
  OrvRegistryClientHandle* registry;
  MeshNodeRef* node_refs[4];
  /* The only reference left to a node whose handle was freed. */
  MeshNodeRef* lone;
};

/* A check on one call that must answer -12 in the child. */
struct Refusal {
  const char* name;
  int32_t rc;
};

static void expect_refused(const struct Refusal* table, size_t n) {
  for (size_t i = 0; i < n; ++i) CHECK(table[i].rc == kOtherProcess, "%s: %d", table[i].name, (int)table[i].rc);
}

/* Every function given the parent's blob adapter, trigger engine, stream,
 * inbox, query clients, or its manager or node for replication, the greedy
 * cache, blob transfer and directories; each must refuse, and the frees
 * must leave the handles as they are. */
static void use_parents_others(struct Held* h) {
  uint8_t hash[32] = {0};
  uint8_t* bytes = NULL;
  int64_t bytes_len = 0;
  size_t size = 0;
  int32_t exists = 7;
  char* json = NULL;
  size_t json_len = 0;
  uint64_t files = 0, total = 0;
  int32_t role = 0;
  uint64_t diverged = 0;
  uint32_t kinds[4];
  uint64_t ids[4];
  size_t count = 0;
  uint64_t peer = 0;
  const uint8_t* events[1] = {(const uint8_t*)"s"};
  const ptrdiff_t lens[1] = {1};
  int32_t q[5] = {0, 0, 0, 0, 0};
  char* texts[4];
  texts[0] = orv_fold_query_client_query_latest(h->folds, 12345, 1, &q[0]);
  texts[1] = orv_fold_query_client_query_summarize_now(h->folds, 12345, 1, &q[1]);
  texts[2] = orv_registry_client_list(h->registry, 12345, &q[2]);
  texts[3] = orv_registry_client_spawn(h->registry, 12345, "t", "g", 1, &q[3]);
  int32_t unregistered = orv_registry_client_unregister(h->registry, 12345, "g", &q[4]);
  /* The child's own manager may not build on the parent's node. */
  OrvRedexHandle* own = orv_redex_new(NULL);
  const struct Refusal table[] = {
      {"orv_redex_enable_replication, own manager", orv_redex_enable_replication(own, h->node_refs[3])},
      {"orv_mesh_blob_adapter_store", orv_mesh_blob_adapter_store(h->blobs, h->ref, h->ref_len, (const uint8_t*)"c", 1)},
      {"orv_mesh_blob_adapter_fetch", orv_mesh_blob_adapter_fetch(h->blobs, h->ref, h->ref_len, &bytes, &bytes_len)},
      {"orv_mesh_blob_adapter_exists", orv_mesh_blob_adapter_exists(h->blobs, h->ref, h->ref_len, &exists)},
      {"orv_mesh_blob_adapter_publish",
       orv_mesh_blob_adapter_publish(h->blobs, "mesh://c", 8, (const uint8_t*)"child", 5, &bytes, &bytes_len)},
      {"orv_mesh_blob_adapter_overflow_enabled", orv_mesh_blob_adapter_overflow_enabled(h->blobs)},
      {"orv_mesh_blob_adapter_overflow_active", orv_mesh_blob_adapter_overflow_active(h->blobs)},
      {"orv_mesh_blob_adapter_set_overflow_enabled", orv_mesh_blob_adapter_set_overflow_enabled(h->blobs, 1)},
      {"orv_mesh_blob_adapter_set_overflow_config", orv_mesh_blob_adapter_set_overflow_config(h->blobs, "{}")},
      {"orv_store_dir", orv_store_dir(h->blobs, "/tmp", &bytes, &size)},
      {"orv_serve_blob_transfer", orv_serve_blob_transfer(h->mesh, h->blobs)},
      {"orv_fetch_blob", orv_fetch_blob(h->mesh, 5, hash, &bytes, &size)},
      {"orv_fetch_blob_discovered", orv_fetch_blob_discovered(h->mesh, hash, &bytes, &size)},
      {"orv_fetch_dir", orv_fetch_dir(h->mesh, 5, h->ref, h->ref_len, "/tmp/orv-fork-none", &files, &total)},
      {"orv_dir_manifest_read", orv_dir_manifest_read(h->mesh, 5, h->ref, h->ref_len, &json, &json_len)},
      {"orv_redex_enable_replication", orv_redex_enable_replication(h->log, h->node_refs[0])},
      {"orv_redex_replication_status", orv_redex_replication_status(h->log, "fork/kept", &role, &diverged)},
      {"orv_redex_enable_greedy_duzarirad", orv_redex_enable_greedy_duzarirad(h->log, h->node_refs[1], NULL)},
      {"orv_redex_disable_greedy_duzarirad", orv_redex_disable_greedy_duzarirad(h->log)},
      {"orv_redex_enable_gravity_for_greedy", orv_redex_enable_gravity_for_greedy(h->log, h->node_refs[2], NULL)},
      {"orv_redex_disable_gravity_for_greedy", orv_redex_disable_gravity_for_greedy(h->log)},
      {"orv_trigger_arm_after_task", orv_trigger_arm_after_task(h->engine, 1, 0, 2)},
      {"orv_trigger_arm_after_terminal", orv_trigger_arm_after_terminal(h->engine, 1, 0, 3)},
      {"orv_trigger_arm_at_tick", orv_trigger_arm_at_tick(h->engine, 5, 0, 4)},
      {"orv_trigger_arm_if_result", orv_trigger_arm_if_result(h->engine, 1, "k", "v", 0, 5)},
      {"orv_trigger_record_result", orv_trigger_record_result(h->engine, 1, "k", "v")},
      {"orv_trigger_armed_count", orv_trigger_armed_count(h->engine, &count)},
      {"orv_trigger_on_task_change", orv_trigger_on_task_change(h->engine, 1, 20, kinds, ids, 4, &count)},
      {"orv_trigger_on_tick", orv_trigger_on_tick(h->engine, 20, kinds, ids, 4, &count)},
      {"orv_mesh_stream_inbox_recv", orv_mesh_stream_inbox_recv(h->inbox, 10, &peer, &bytes, &size)},
      {"orv_mesh_stream_inbox_close", orv_mesh_stream_inbox_close(h->inbox)},
      {"orv_mesh_send", orv_mesh_send(h->stream, events, lens, 1, h->mesh, NULL, NULL)},
      {"orv_mesh_send_with_retry", orv_mesh_send_with_retry(h->stream, events, lens, 1, 1, h->mesh, NULL, NULL)},
      {"orv_mesh_send_blocking", orv_mesh_send_blocking(h->stream, events, lens, 1, h->mesh, NULL, NULL)},
      {"orv_mesh_close_stream", orv_mesh_close_stream(h->stream)},
      {"orv_fold_query_client_query_latest status", q[0]},
      {"orv_fold_query_client_query_summarize_now status", q[1]},
      {"orv_registry_client_list status", q[2]},
      {"orv_registry_client_spawn status", q[3]},
      {"orv_registry_client_unregister status", q[4]},
  };
  expect_refused(table, sizeof table / sizeof table[0]);
  CHECK(orv_redex_replication_runtime_count(own) == 0, "the child's manager has no replication");
  orv_redex_free(own);
  /* Letting go of the last reference would end the parent's node here. */
  orv_mesh_arc_free(h->lone);
  CHECK(bytes == NULL && json == NULL && exists == 7 && count == 0 && peer == 0, "nothing handed out");
  CHECK(texts[0] == NULL && texts[1] == NULL && texts[2] == NULL && texts[3] == NULL && unregistered == -1,
        "no query answer");
  CHECK(orv_mesh_blob_adapter_prometheus_text(h->blobs) == NULL, "orv_mesh_blob_adapter_prometheus_text");
  CHECK(orv_mesh_blob_adapter_overflow_config(h->blobs) == NULL, "orv_mesh_blob_adapter_overflow_config");
  CHECK(orv_mesh_blob_adapter_new(h->log, "fork-child", 1, NULL) == NULL, "orv_mesh_blob_adapter_new");
  CHECK(orv_redex_replication_runtime_count(h->log) == 0, "orv_redex_replication_runtime_count");
  CHECK(orv_redex_replication_prometheus_text(h->log) == NULL, "orv_redex_replication_prometheus_text");
  CHECK(orv_redex_greedy_cached_channel_count(h->log) == 0, "orv_redex_greedy_cached_channel_count");
  CHECK(orv_redex_greedy_prometheus_text(h->log) == NULL, "orv_redex_greedy_prometheus_text");
  CHECK(orv_mesh_stream_inbox_dropped(h->inbox) == 0, "orv_mesh_stream_inbox_dropped");
  CHECK(orv_fold_query_last_error_detail(h->folds) == NULL, "orv_fold_query_last_error_detail");
  CHECK(orv_registry_last_error_detail(h->registry) == NULL, "orv_registry_last_error_detail");
  orv_fold_query_client_set_deadline(h->folds, 1);
  orv_registry_client_set_deadline(h->registry, 1);
  /* The frees leave the parent's handles alone: still refused, not closed. */
  orv_mesh_blob_adapter_free(h->blobs);
  orv_trigger_engine_free(h->engine);
  orv_mesh_stream_inbox_free(h->inbox);
  orv_mesh_stream_free(h->stream);
  orv_fold_query_client_free(h->folds);
  orv_registry_client_free(h->registry);
  int32_t after = 0;
  CHECK(orv_mesh_blob_adapter_exists(h->blobs, h->ref, h->ref_len, &exists) == kOtherProcess, "exists after the free");
  CHECK(orv_trigger_armed_count(h->engine, &count) == kOtherProcess, "armed count after the free");
  CHECK(orv_mesh_stream_inbox_close(h->inbox) == kOtherProcess, "inbox close after the free");
  CHECK(orv_mesh_send(h->stream, events, lens, 1, h->mesh, NULL, NULL) == kOtherProcess, "send after the free");
  CHECK(orv_fold_query_client_query_latest(h->folds, 12345, 1, &after) == NULL && after == kOtherProcess,
        "query after the free");
}

/* A second node in the parent, connected to the parent's started node, and
 * a stream to it: what a stream handle needs. */
static void open_parents_stream(struct Held* h) {
  h->peer = connected_peer(h->mesh);
  if (h->peer == NULL) return;
  CHECK(orv_mesh_open_stream(h->mesh, orv_mesh_node_id(h->peer), 7, NULL, &h->stream) == 0, "open a stream");
}

/* The parent's own handles of every other kind, made before the fork. */
static void make_parents_others(struct Held* h) {
  h->blobs = orv_mesh_blob_adapter_new(h->log, "fork-blobs", 1, NULL);
  CHECK(h->blobs != NULL, "make a mesh blob adapter");
  CHECK(h->blobs != NULL &&
            orv_mesh_blob_adapter_publish(h->blobs, "mesh://a", 8, (const uint8_t*)"blob", 4, &h->ref, &h->ref_len) == 0,
        "publish a blob");
  CHECK(orv_workflow_adapter_open(h->log, 3, 0, &h->flows) == 0, "open a workflow model");
  CHECK(h->flows != NULL && orv_trigger_engine_new(h->flows, &h->engine) == 0, "make a trigger engine");
  CHECK(h->engine != NULL && orv_trigger_arm_at_tick(h->engine, 10, 0, 1) == 0, "arm a trigger");
  CHECK(orv_mesh_open_stream_inbox(h->mesh, 7, 16, &h->inbox) == 0, "open an inbox");
  h->folds = orv_fold_query_client_new(h->mesh);
  h->registry = orv_registry_client_new(h->mesh);
  CHECK(h->folds != NULL && h->registry != NULL, "make the query clients");
  for (int i = 0; i < 4; ++i) h->node_refs[i] = orv_mesh_arc_clone(h->mesh);
  OrvMeshHandle* lone = NULL;
  CHECK(orv_mesh_new(kMeshConfig, &lone) == 0 && orv_mesh_start(lone) == 0, "start a node kept by a reference");
  h->lone = orv_mesh_arc_clone(lone);
  orv_mesh_free(lone);
  open_parents_stream(h);
}

/* The parent's handles of every other kind are as they were. */
static void check_parents_others(struct Held* h) {
  int32_t exists = 0;
  uint8_t* bytes = NULL;
  int64_t bytes_len = 0;
  CHECK(orv_mesh_blob_adapter_exists(h->blobs, h->ref, h->ref_len, &exists) == 0 && exists == 1,
        "the parent's blob after fork");
  CHECK(orv_mesh_blob_adapter_fetch(h->blobs, h->ref, h->ref_len, &bytes, &bytes_len) == 0 && bytes_len == 4 &&
            memcmp(bytes, "blob", 4) == 0,
        "fetch the parent's blob after fork");
  orv_blob_free_buffer(bytes, (ptrdiff_t)bytes_len);
  size_t count = 0;
  CHECK(orv_trigger_armed_count(h->engine, &count) == 0 && count == 1, "the parent's trigger after fork");
  uint64_t peer = 0;
  size_t size = 0;
  CHECK(orv_mesh_stream_inbox_recv(h->inbox, 10, &peer, &bytes, &size) == 0, "the parent's inbox after fork");
  const uint8_t* events[1] = {(const uint8_t*)"s"};
  const ptrdiff_t lens[1] = {1};
  CHECK(orv_mesh_send(h->stream, events, lens, 1, h->mesh, NULL, NULL) == 0, "send on the parent's stream");
  int32_t status = 99;
  orv_fold_query_client_set_deadline(h->folds, 200);
  char* text = orv_fold_query_client_query_latest(h->folds, 12345, 1, &status);
  CHECK(text == NULL && status == 1, "the parent's fold client after fork: %d", (int)status);
  orv_free_string(text);
  status = 99;
  orv_registry_client_set_deadline(h->registry, 200);
  text = orv_registry_client_list(h->registry, 12345, &status);
  CHECK(text == NULL && status == 1, "the parent's registry client after fork: %d", (int)status);
  orv_free_string(text);
  CHECK(orv_mesh_close_stream(h->stream) == 0, "close the parent's stream");
  CHECK(orv_mesh_stream_inbox_close(h->inbox) == 0, "close the parent's inbox");
  orv_mesh_stream_inbox_free(h->inbox);
  orv_fold_query_client_free(h->folds);
  orv_registry_client_free(h->registry);
  orv_trigger_engine_free(h->engine);
  orv_workflow_adapter_free(h->flows);
  orv_mesh_blob_adapter_free(h->blobs);
  orv_blob_free_buffer(h->ref, (ptrdiff_t)h->ref_len);
  for (int i = 0; i < 4; ++i) orv_mesh_arc_free(h->node_refs[i]);
  /* The reference still holds the node: this ends it. */
  orv_mesh_arc_free(h->lone);
  CHECK(orv_mesh_shutdown(h->peer) == 0, "shutdown of the peer");
  orv_mesh_free(h->peer);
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
  struct Held held;
  memset(&held, 0, sizeof held);
  held.log = log;
  held.mesh = mesh;
  make_parents_others(&held);
  int others = held.blobs != NULL && held.engine != NULL && held.inbox != NULL && held.stream != NULL &&
               held.folds != NULL && held.registry != NULL && held.lone != NULL;

  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    /* A call that spins or waits for the parent's threads ends here. */
    alarm(20);
    use_parents_bus(bus);
    if (mesh != NULL) use_parents_mesh(mesh);
    if (others) use_parents_others(&held);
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
  /* The parent's handles of every other kind are as they were. */
  if (others) check_parents_others(&held);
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
