/* Every handle kind passed, cast, to every function that takes a handle of
 * another kind, from strict C11. A record of another kind is refused as a
 * null handle would be (the same status, a null or zero result), before the
 * function reads anything else through it: nothing crashes, nothing waits,
 * and a free or close given the wrong kind leaves the record open. The call
 * table (wrong_handle_calls.inc) is generated from orv.h at build time by
 * gen_wrong_handle_calls.py, so every function of the header is covered. */
#include <orv/orv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "mesh_pair.h"

/* Opens one live handle of each kind into a shared table, then runs the generated calls with the
   handles that do not match and compares each answer with a reference answer. make_handles has to
   succeed first, because the calls and the closing checks read the handles array and the mesh
   global. The scratch buffer is the other shared state, cleared before each call. When the calls
   are done, check_still_open uses the handles for real, so a wrong free that took effect shows up
   there. The failed counter decides the exit code. */
enum Kind {
  K_BUS,
  K_REDIS_DEDUP,
  K_SHARD_GROUP,
  K_IDENTITY,
  K_REDEX,
  K_REDEX_FILE,
  K_REDEX_TAIL,
  K_MESH,
  K_NODE_REF,
  K_STREAM,
  K_INBOX,
  K_BLOB_ADAPTER,
  K_FOLD_CLIENT,
  K_REGISTRY_CLIENT,
  K_TASKS,
  K_MEMORIES,
  K_WORKFLOW,
  K_TASKS_WATCH,
  K_MEMORIES_WATCH,
  K_ORVDB,
  K_TRIGGER_ENGINE,
  K_CHANNEL_CONFIGS,
  /* Keep this last: it sizes handles and kKindNames and bounds the loops over kinds. A new kind
     goes above it and needs a name at the same position and a handle in make_handles. */
  K_COUNT
};

/* Indexed by enum Kind, so the order here must follow the enum. A name left out shifts the later
   ones and leaves a null pointer at the end, which CHECK would print with %s. */
static const char* const kKindNames[K_COUNT] = {
    "bus",     "redis dedup",    "shard group",     "identity",    "event log",    "log channel",     "log tail",
    "mesh",    "node reference", "stream",          "inbox",       "blob adapter", "fold client",     "registry client",
    "tasks",   "memories",       "workflow",        "tasks watch", "memories watch", "orvdb",         "trigger engine",
    "channel configs"};

enum ResultKind { WH_NONE, WH_NUMBER, WH_POINTER };

/* One handle parameter of one function. A function that takes two handles needs an entry for each,
   told apart by param. */
struct WrongHandleCall {
  const char* name;
  int param;
  enum Kind kind;
  enum ResultKind result;
  /* Gives the answer as int64_t whatever the wrapped function returns, so main can compare all
     results with a single ==. */
  int64_t (*call)(void* handle);
};

/* Filled by make_handles. Elements are void*, which C converts to any object pointer type without
   a cast; that is how a handle of one kind gets passed as another. */
static void* handles[K_COUNT];
static OrvMeshHandle* mesh;
/* Main zeroes this before each call, so bytes left by one call cannot change the answer of the
   next. */
static _Alignas(64) unsigned char wh_scratch[4096];

static void* wh_handle(enum Kind k) { return handles[k]; }
/* Functions given a node reference take it over, whatever they answer. */
static MeshNodeRef* wh_fresh_node_ref(void) { return orv_mesh_arc_clone(mesh); }

#include "wrong_handle_calls.inc"

/* Handle parameters that may be NULL (the function then does without): a
 * record of another kind there is still refused with -1. */
static const struct {
  const char* name;
  /* Counted from 0: in orv_mesh_send(stream, NULL, NULL, 0, mesh, NULL, NULL) the mesh is argument
     4. */
  int param;
} kOptional[] = {
    {"orv_mesh_send", 4},
    {"orv_mesh_send_with_retry", 5},
    {"orv_mesh_send_blocking", 4},
};

/* Name and position must both match, because the same function can also have a handle that is not
   optional. For orv_mesh_send, argument 4 gives 1 and argument 0, the stream, gives 0. */
static int optional_param(const struct WrongHandleCall* c) {
  for (size_t i = 0; i < sizeof kOptional / sizeof kOptional[0]; ++i)
    if (strcmp(kOptional[i].name, c->name) == 0 && kOptional[i].param == c->param) return 1;
  return 0;
}

/* Port 0 lets the system pick a free port, so parallel runs do not collide. */
static const char* const kMeshConfig =
    "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
    "\"cc3b66b6cbafce69b4a328aee349271caa670adbaea42336866ff71b65ea6b60\"}";

/* One open handle of every kind. */
static OrvMeshHandle* make_handles(void) {
  /* check_still_open expects these same numbers back: 2 shards here and a capacity of 16 below. */
  handles[K_BUS] = orv_init("{\"num_shards\":2,\"ring_buffer_capacity\":1024}");
  handles[K_REDIS_DEDUP] = orv_redis_dedup_new(16);
  const uint64_t shards[2] = {11, 12};
  CHECK(orv_shard_group_new(shards, 2, 13, (ShardGroup**)&handles[K_SHARD_GROUP]) == 0, "shard group");
  CHECK(orv_identity_generate((OrvIdentityHandle**)&handles[K_IDENTITY]) == 0, "identity");
  OrvRedexHandle* redex = orv_redex_new(NULL);
  /* The log channel, blob adapter, tasks, memories, workflow and orvdb are all opened on this one
     event log, so it has to exist before them. */
  handles[K_REDEX] = redex;
  CHECK(orv_redex_open_file(redex, "wrong/log", NULL, (OrvRedexFileHandle**)&handles[K_REDEX_FILE]) == 0, "channel");
  CHECK(orv_redex_file_tail(handles[K_REDEX_FILE], 0, (OrvRedexTailHandle**)&handles[K_REDEX_TAIL]) == 0, "tail");
  CHECK(orv_mesh_new(kMeshConfig, &mesh) == 0 && orv_mesh_start(mesh) == 0, "mesh node");
  handles[K_MESH] = mesh;
  handles[K_NODE_REF] = orv_mesh_arc_clone(mesh);
  handles[K_CHANNEL_CONFIGS] = orv_mesh_channel_configs_arc_clone(mesh);
  CHECK(handles[K_CHANNEL_CONFIGS] != NULL, "channel configs");
  /* The stream needs a connected node at its other end. The peer is returned so that main can shut
     it down and free it. */
  OrvMeshHandle* peer = connected_peer(mesh);
  CHECK(peer != NULL && orv_mesh_open_stream(mesh, orv_mesh_node_id(peer), 7, NULL,
                                             (OrvMeshStreamHandle**)&handles[K_STREAM]) == 0,
        "stream");
  CHECK(orv_mesh_open_stream_inbox(mesh, 7, 16, (OrvMeshStreamInboxHandle**)&handles[K_INBOX]) == 0, "inbox");
  handles[K_BLOB_ADAPTER] = orv_mesh_blob_adapter_new(redex, "wrong-blobs", 0, NULL);
  handles[K_FOLD_CLIENT] = orv_fold_query_client_new(mesh);
  handles[K_REGISTRY_CLIENT] = orv_registry_client_new(mesh);
  CHECK(orv_tasks_adapter_open(redex, 1, 0, (OrvTasksAdapterHandle**)&handles[K_TASKS]) == 0, "tasks");
  CHECK(orv_memories_adapter_open(redex, 2, 0, (OrvMemoriesAdapterHandle**)&handles[K_MEMORIES]) == 0, "memories");
  CHECK(orv_workflow_adapter_open(redex, 3, 0, (OrvWorkflowAdapterHandle**)&handles[K_WORKFLOW]) == 0, "workflow");
  char* json = NULL;
  uint64_t len = 0;
  CHECK(orv_tasks_snapshot_and_watch(handles[K_TASKS], "{}", &json, &len,
                                     (OrvTasksWatchHandle**)&handles[K_TASKS_WATCH]) == 0,
        "tasks watch");
  /* The snapshot text is freed before json is reused for the memories snapshot, otherwise the
     first pointer would be lost. */
  orv_free_string(json);
  CHECK(orv_memories_snapshot_and_watch(handles[K_MEMORIES], "{}", &json, &len,
                                        (OrvMemoriesWatchHandle**)&handles[K_MEMORIES_WATCH]) == 0,
        "memories watch");
  orv_free_string(json);
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":4}", (OrvDbHandle**)&handles[K_ORVDB]) == 0, "orvdb");
  /* Built on the workflow handle, so the workflow adapter has to be open by now. */
  CHECK(orv_trigger_engine_new(handles[K_WORKFLOW], (OrvTriggerEngineHandle**)&handles[K_TRIGGER_ENGINE]) == 0,
        "trigger engine");
  /* Catches the constructors above that return a pointer and were not checked on the spot, and any
     kind in the enum that was never opened. */
  for (int k = 0; k < K_COUNT; ++k) CHECK(handles[k] != NULL, "a %s handle", kKindNames[k]);
  return peer;
}

/* Each handle still answers as an open one of its kind. */
static void check_still_open(void) {
  char* text = NULL;
  size_t text_len = 0;
  uint64_t len = 0, seq = 0;
  CHECK(orv_num_shards(handles[K_BUS]) == 2, "bus still open");
  CHECK(orv_redis_dedup_capacity(handles[K_REDIS_DEDUP]) == 16, "redis dedup still open");
  CHECK(orv_identity_node_id(handles[K_IDENTITY]) != 0, "identity still open");
  OrvRedexFileHandle* other = NULL;
  CHECK(orv_redex_open_file(handles[K_REDEX], "wrong/other", NULL, &other) == 0, "event log still open");
  orv_redex_file_free(other);
  /* The append comes before the tail read: it puts an event in the channel for orv_redex_tail_next
     to return within its wait. */
  CHECK(orv_redex_file_append(handles[K_REDEX_FILE], (const uint8_t*)"e", 1, &seq) == 0, "log channel still open");
  CHECK(orv_redex_tail_next(handles[K_REDEX_TAIL], 5000, &text, &text_len) == 0, "log tail still open");
  orv_free_string(text);
  CHECK(orv_mesh_public_key_hex(mesh, &text, &text_len) == 0, "mesh still open");
  orv_free_string(text);
  /* Sends zero payloads. Status 0 vouches for the mesh argument too, since a handle of another
     kind there would give -1. */
  CHECK(orv_mesh_send(handles[K_STREAM], NULL, NULL, 0, mesh, NULL, NULL) == 0, "stream still open");
  uint64_t peer = 0;
  uint8_t* bytes = NULL;
  size_t size = 0;
  /* Nothing has to arrive during the short wait, so any status but -8 passes. The two watch checks
     below work the same way. */
  CHECK(orv_mesh_stream_inbox_recv(handles[K_INBOX], 1, &peer, &bytes, &size) != -8, "inbox still open");
  text = orv_mesh_blob_adapter_prometheus_text(handles[K_BLOB_ADAPTER]);
  CHECK(text != NULL, "blob adapter still open");
  orv_free_string(text);
  /* 99 is a marker: the query itself may fail, but the call must have written some status over it.
     The deadline of 1 keeps an unanswered query short. */
  int32_t status = 99;
  orv_fold_query_client_set_deadline(handles[K_FOLD_CLIENT], 1);
  orv_free_string(orv_fold_query_client_query_latest(handles[K_FOLD_CLIENT], 1, 1, &status));
  CHECK(status != 99, "fold client still open (status %d)", (int)status);
  status = 99;
  orv_registry_client_set_deadline(handles[K_REGISTRY_CLIENT], 1);
  orv_free_string(orv_registry_client_list(handles[K_REGISTRY_CLIENT], 1, &status));
  CHECK(status != 99, "registry client still open (status %d)", (int)status);
  char* json = NULL;
  CHECK(orv_tasks_list(handles[K_TASKS], "{}", &json, &len) == 0, "tasks still open");
  orv_free_string(json);
  CHECK(orv_memories_list(handles[K_MEMORIES], "{}", &json, &len) == 0, "memories still open");
  orv_free_string(json);
  /* One call uses both handles, so status 0 covers the two kinds. */
  CHECK(orv_workflow_fan_out(handles[K_WORKFLOW], handles[K_SHARD_GROUP], &seq) == 0,
        "workflow and shard group still open");
  CHECK(orv_tasks_watch_next(handles[K_TASKS_WATCH], 1, &json, &len) != -8, "tasks watch still open");
  CHECK(orv_memories_watch_next(handles[K_MEMORIES_WATCH], 1, &json, &len) != -8, "memories watch still open");
  uint8_t* snapshot = NULL;
  CHECK(orv_orvdb_snapshot(handles[K_ORVDB], &snapshot, &len) == 0, "orvdb still open");
  orv_orvdb_free_bundle(snapshot, len);
  size_t armed = 9;
  CHECK(orv_trigger_armed_count(handles[K_TRIGGER_ENGINE], &armed) == 0, "trigger engine still open");
  /* Taken over: must still be a live reference, not freed by a wrong call. */
  orv_mesh_arc_free(handles[K_NODE_REF]);
  orv_mesh_channel_configs_arc_free(handles[K_CHANNEL_CONFIGS]);
}

int main(void) {
  OrvMeshHandle* peer = make_handles();
  /* With a null entry in the table, the loop would compare a null call with a null call and pass
     without testing anything. */
  if (failed > 0) {
    fprintf(stderr, "wrong_handle: could not make every kind of handle\n");
    return 1;
  }
  const size_t n = sizeof kWrongHandleCalls / sizeof kWrongHandleCalls[0];
  size_t calls = 0;
  for (size_t i = 0; i < n; ++i) {
    const struct WrongHandleCall* c = &kWrongHandleCalls[i];
    memset(wh_scratch, 0, sizeof wh_scratch);
    /* The function's own answer to NULL is the reference, so no list of expected statuses has to
       be kept. */
    const int64_t as_null = c->call(NULL);
    for (int k = 0; k < K_COUNT; ++k) {
      /* A matching handle would make the call do its real work, and a free would close the handle
         for later entries. With 22 kinds, each entry gets 21 calls. */
      if (k == (int)c->kind) continue;
      memset(wh_scratch, 0, sizeof wh_scratch);
      const int64_t got = c->call(handles[k]);
      /* For an optional parameter NULL is a valid argument, so its answer cannot serve as the
         reference. */
      const int64_t want = optional_param(c) ? -1 : as_null;
      CHECK(got == want, "%s given a %s as its %s (argument %d): %lld, a null handle gets %lld", c->name,
            kKindNames[k], kKindNames[c->kind], c->param, (long long)got, (long long)want);
      ++calls;
    }
  }
  /* Runs after the whole loop because it gives up the node reference and the channel configs. */
  check_still_open();
  printf("%zu functions, %zu calls with a handle of another kind\n", n, calls);
  /* The stream goes before the two nodes it runs between. */
  orv_mesh_stream_free(handles[K_STREAM]);
  orv_mesh_shutdown(peer);
  orv_mesh_free(peer);
  orv_mesh_shutdown(mesh);
  orv_shutdown(handles[K_BUS]);
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
