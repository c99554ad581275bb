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

/* Drives the tasks, memories, bundle, workflow and trigger handles of the C interface and compares
   their answers with literal codes, JSON text and bytes. main picks a mode from its arguments:
   selftest runs all cases in one process, while the other modes write or read state so that
   separate runs can be compared. A mutation appends an event and hands back its sequence number;
   the cases wait for that number to be folded before they list what it changed, because lists
   answer from the folded state. Strings from the library go back through orv_free_string, bundles
   through orv_orvdb_free_bundle, and adapters are released before the manager they were opened on. */
static char* task_list(OrvTasksAdapterHandle* t, const char* filter, int32_t* rc) {
  char* json = NULL;
  uint64_t len = 0;
  *rc = orv_tasks_list(t, filter, &json, &len);
  return json;
}

/* Takes one tasks adapter with origin 0x2a from open to free. The steps build on each other: task
   1 from the first create is the one read raw, listed, completed under the watch and still listed
   after the close, so moving or dropping a step changes what the later checks see. */
static void tasks_selftest(OrvRedexHandle* redex) {
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_tasks_adapter_open(redex, 0x2a, 0, &t) == 0, "open tasks");
  /* Starts at 99 so that a create which succeeds without writing its sequence number is not
     mistaken for one that answered 0. */
  uint64_t seq = 99;
  /* Sequence 0 is right only on a channel without earlier events, so the manager passed in must
     not have had a task written to it yet. */
  CHECK(orv_tasks_create(t, 1, "abc", 5, &seq) == 0 && seq == 0, "create -> seq 0");
  /* The event read raw through the log is the hand-written vector. */
  OrvRedexFileHandle* f = NULL;
  /* Opens the channel the tasks adapter appends to by its literal name, beside the adapter's own
     use of it; a change of that name makes this part fail. */
  CHECK(orv_redex_open_file(redex, "daduzo/tasks", NULL, &f) == 0, "open raw channel");
  char* raw = NULL;
  size_t raw_len = 0;
  CHECK(orv_redex_file_read_range(f, 0, 1, &raw, &raw_len) == 0, "read raw");
  /* Pins the exact stored bytes, which a round trip cannot do: if the writer and the reader
     changed together, the list below would still be right, but data written earlier would no
     longer be readable. */
  CHECK(raw && strstr(raw, "\"payload_hex\":\"010000002a000000000000000000000000000000551e7fac010361626305\""),
        "raw event bytes: %s", raw ? raw : "(null)");
  orv_free_string(raw);
  orv_redex_file_free(f);
  /* The raw read above sees the event as soon as it is appended, but the list sees it only once it
     is folded, so the wait must come before the list. */
  CHECK(orv_tasks_wait_for_seq(t, 0, 5000) == 0, "wait for seq 0");
  int32_t rc = 0;
  char* json = task_list(t, NULL, &rc);
  CHECK(rc == 0 && json && strcmp(json, "[{\"id\":1,\"title\":\"abc\",\"status\":\"pending\",\"created_ns\":5,"
                                        "\"updated_ns\":5}]") == 0,
        "list: %s", json ? json : "(null)");
  orv_free_string(json);
  /* Words are exact in C. */
  json = task_list(t, "{\"status\":\"Pending\"}", &rc);
  /* task_list starts from a NULL string and a refused filter leaves it so, which is why the
     refused answers that follow are not freed. */
  CHECK(rc == -3 && json == NULL, "Pending refused: %d", rc);
  json = task_list(t, "{\"order_by\":\"ID_ASC\"}", &rc);
  CHECK(rc == -3, "ID_ASC refused");
  /* 4294967296 is 2^32, one more than 32 bits hold. Cut down to 32 bits it would become 0 and
     answer an empty list with code 0, so -3 shows that the range is checked before the value is
     narrowed. */
  json = task_list(t, "{\"limit\":4294967296}", &rc);
  CHECK(rc == -3, "limit too large refused");
  json = task_list(t, "null", &rc);
  CHECK(rc == -3, "null refused");
  /* Both members carry the same value, so the refusal is for the repetition itself and not for two
     values that disagree. */
  json = task_list(t, "{\"status\":\"pending\",\"status\":\"pending\"}", &rc);
  CHECK(rc == -3, "duplicate refused");
  json = task_list(t, "{\"note\":1,\"note\":2}", &rc);
  CHECK(rc == -3, "a member the filter does not know, given twice, refused");
  json = task_list(t, "{\"note\":1}", &rc);
  CHECK(rc == 0, "a member the filter does not know, once, ignored");
  orv_free_string(json);
  /* The byte 0xff cannot occur in UTF-8. The answer is -2 rather than -3, which keeps a bad
     encoding apart from a document that is readable but not accepted. */
  json = task_list(t, "\xff", &rc);
  CHECK(rc == -2, "bad utf-8 filter");
  /* Task 1 exists at this point, so the empty array shows that a limit of 0 means no entries and
     is not read as "no limit". */
  json = task_list(t, "{\"limit\":0,\"unknown\":1}", &rc);
  CHECK(rc == 0 && json && strcmp(json, "[]") == 0, "limit 0");
  orv_free_string(json);
  CHECK(orv_tasks_create(t, 2, "\xff", 1, &seq) == -2, "title not UTF-8");
  /* Tokens: a foreign origin, a poll, a wait. */
  CHECK(orv_tasks_wait_for_token(t, 0xab, 0, 0) == -104, "foreign origin");
  /* The arguments are the origin, the sequence number and the time limit. A limit of 0 answers at
     once here, with 0 for the folded sequence 0 and 1 for sequence 5, which nobody has written; in
     orv_tasks_watch_next a 0 means waiting without a limit instead. */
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
  /* The watch starts from the state in the snapshot, so the limit of 30 runs out and gives 1. Had
     the watch repeated the snapshot, it would answer 0 with task 1 still pending. */
  CHECK(orv_tasks_watch_next(w, 30, &next, &next_len) == 1, "no change yet");
  /* No wait for the fold is needed after this: the next watch call waits for the change itself, up
     to its limit of 5000. */
  CHECK(orv_tasks_complete(t, 1, 9, &seq) == 0, "complete");
  CHECK(orv_tasks_watch_next(w, 5000, &next, &next_len) == 0 && next && strstr(next, "\"completed\""),
        "watch sees the completion");
  orv_free_string(next);
  orv_tasks_watch_free(w);
  /* w still holds its old value after the free. The call has to recognise the handle as gone and
     answer -8. */
  CHECK(orv_tasks_watch_next(w, 0, &next, &next_len) == -8, "freed watch");
  /* Close: mutators refuse, lists answer, waits report the stop. */
  CHECK(orv_tasks_adapter_close(t) == 0 && orv_tasks_adapter_close(t) == 0, "close twice");
  CHECK(orv_tasks_create(t, 3, "x", 1, &seq) == -101, "closed adapter refuses");
  /* Sequence 100 was never written, so no fold could end this wait. The closed adapter answers
     -106 rather than the 1 of a wait that is merely not reached. */
  CHECK(orv_tasks_wait_for_seq(t, 100, 0) == -106, "wait after close");
  json = task_list(t, NULL, &rc);
  CHECK(rc == 0 && json && strstr(json, "\"id\":1"), "list after close");
  orv_free_string(json);
  orv_tasks_adapter_free(t);
  orv_tasks_adapter_free(t);
  CHECK(orv_tasks_adapter_close(t) == -8, "freed handle");
}

/* Stores ids 1, 5 and 0 in that order on an adapter with origin 7. The order matters for the watch
   at the end, where id 0 has to arrive after a snapshot that held id 1 alone. */
static void memories_selftest(OrvRedexHandle* redex) {
  OrvMemoriesAdapterHandle* m = NULL;
  CHECK(orv_memories_adapter_open(redex, 7, 0, &m) == 0, "open memories");
  uint64_t seq = 0;
  CHECK(orv_memories_store(m, "{\"id\":1,\"content\":\"hi\",\"tags\":[\"a\",\"b\"],\"source\":\"\",\"now_ns\":5}",
                           &seq) == 0,
        "store");
  CHECK(orv_memories_store(m, "{\"id\":1,\"content\":\"hi\"}", &seq) == -3, "store missing members");
  /* The array form gives the members by position: id 2, no tags, time 3. Id 2 was never stored, so
     the retag is appended and folded but the exact list below still shows id 1 alone. */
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
  CHECK(orv_memories_list(m, "{\"note\":1,\"note\":1}", &json, &len) == -3, "duplicate unknown member");
  CHECK(orv_memories_store(m, "{\"id\":9,\"content\":\"c\",\"tags\":[],\"source\":\"\",\"now_ns\":1,\"x\":0,\"x\":0}",
                           &seq) == -3,
        "store input with an unknown member twice");
  /* "HI" finds the content "hi", so the search ignores case, and any_tag needs only one of the
     memory's two tags to match. */
  CHECK(orv_memories_list(m, "{\"content_contains\":\"HI\",\"any_tag\":[\"b\"]}", &json, &len) == 0 && json &&
            strstr(json, "\"id\":1"),
        "filter");
  orv_free_string(json);
  /* Snapshot and watch: without order_by the answer goes by id and the
   * limit keeps the smallest ids; the watch answers only what differs. */
  CHECK(orv_memories_store(m, "[5,\"five\",[],\"\",6]", &seq) == 0 && orv_memories_wait_for_seq(m, seq, 5000) == 0,
        "store id 5");
  OrvMemoriesWatchHandle* w = NULL;
  /* Ids 1 and 5 are stored and the limit is 1, so the answer must hold id 1 and not id 5. The nine
     characters compared are the start of the array up to the comma after the id. */
  CHECK(orv_memories_snapshot_and_watch(m, "{\"limit\":1}", &json, &len, &w) == 0 && w && json &&
            strncmp(json, "[{\"id\":1,", 9) == 0 && strstr(json, "\"id\":5") == NULL,
        "snapshot by id: %s", json ? json : "(null)");
  orv_free_string(json);
  /* Clearing json lets the next check see that a wait without a result leaves it NULL. len is not
     reset and still holds the snapshot's length, so its 0 there has to come from the call. */
  json = NULL;
  CHECK(orv_memories_watch_next(w, 50, &json, &len) == 1 && json == NULL && len == 0, "no change yet");
  /* Id 0 sorts before 1 and takes the single place the limit leaves, so the watched answer changes
     from id 1 to id 0. A new id 6 would leave the first entry as it was and the watch would stay
     silent. */
  CHECK(orv_memories_store(m, "[0,\"zero\",[],\"\",7]", &seq) == 0, "store id 0");
  CHECK(orv_memories_watch_next(w, 5000, &json, &len) == 0 && json && strncmp(json, "[{\"id\":0,", 9) == 0 &&
            len == strlen(json),
        "watch answer: %s", json ? json : "(null)");
  orv_free_string(json);
  orv_memories_watch_free(w);
  CHECK(orv_memories_watch_next(w, 0, &json, &len) == -8, "freed watch");
  CHECK(orv_memories_adapter_close(m) == 0, "close");
  orv_memories_adapter_free(m);
}

/* Store inputs and filters as a C host writes them, and what a second store
 * of the same id keeps. */
static void memories_documents_selftest(void) {
  /* A manager of its own keeps the memories of the earlier cases out, so that the list further
     down can be compared as one exact string. */
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvMemoriesAdapterHandle* m = NULL;
  CHECK(orv_memories_adapter_open(redex, 8, 0, &m) == 0, "open memories");
  /* Each row is an input and the code it must give. Only the last row is accepted: its unknown
     member "extra" is ignored, and it creates id 7, which the pin and the second store rely on. A
     refused row that stored something anyway would show up in the exact list later. */
  static const struct {
    const char* input;
    int32_t rc;
  } stores[] = {
      {"{\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"{\"id\":-1,\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"{\"id\":1.5,\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"{\"id\":\"7\",\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"{\"id\":7,\"id\":7,\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"{\"id\":7,\"content\":\"c\",\"tags\":[],\"source\":\"s\",\"now_ns\":1} x", -3},
      {"{\"id\":7,\"content\":null,\"tags\":[],\"source\":\"s\",\"now_ns\":1}", -3},
      {"\xff", -2},
      {"{\"id\":7,\"content\":\"first\",\"tags\":[\"t\"],\"source\":\"s\",\"now_ns\":1,\"extra\":[1]}", 0},
  };
  uint64_t seq = 0;
  for (size_t i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
    int32_t rc = orv_memories_store(m, stores[i].input, &seq);
    CHECK(rc == stores[i].rc, "store %s: %d", stores[i].input, rc);
  }
  /* The pin comes before the second store on purpose of the check below: only then does
     pinned:true in the list show that a store of an existing id keeps the flag. */
  CHECK(orv_memories_pin(m, 7, 2, &seq) == 0, "pin");
  /* Content, tags and source are replaced and updated_ns becomes 3, while created_ns stays at the
     1 of the first store. */
  CHECK(orv_memories_store(m, "[7,\"second\",[\"u\"],\"r\",3]", &seq) == 0, "second store (array form)");
  uint64_t before = seq;
  /* Ids 99, 98 and 97 do not exist, yet each call answers 0 and takes a sequence number, hence
     before + 3. Appending does not look at the state; the fold is what leaves these events without
     effect. */
  CHECK(orv_memories_unpin(m, 99, 4, &seq) == 0 && orv_memories_delete(m, 98, &seq) == 0 &&
            orv_memories_retag(m, "{\"id\":97,\"tags\":[],\"now_ns\":4}", &seq) == 0 && seq == before + 3,
        "changes to absent ids are appended");
  CHECK(orv_memories_wait_for_seq(m, seq, 5000) == 0, "wait");
  char* json = NULL;
  uint64_t len = 0;
  CHECK(orv_memories_list(m, NULL, &json, &len) == 0 && json &&
            strcmp(json, "[{\"id\":7,\"content\":\"second\",\"tags\":[\"u\"],\"source\":\"r\",\"created_ns\":1,"
                         "\"updated_ns\":3,\"pinned\":true}]") == 0,
        "a second store keeps created_ns and pinned: %s", json ? json : "(null)");
  orv_free_string(json);
  /* A row with a NULL answer is refused; the others give the start of the expected list. An empty
     text is refused, unlike a NULL filter. Empty tag lists restrict nothing. Both time bounds
     include their own value, as created_ns 1 passes after 1 and before 1, while updated_ns 3 fails
     updated_after_ns 4. Tag "t" finds nothing because the second store replaced it with "u". */
  static const struct {
    const char* filter;
    int32_t rc;
    const char* answer;
  } filters[] = {
      {"", -3, NULL},
      {"{\"order_by\":\"Id_asc\"}", -3, NULL},
      {"{\"limit\":4294967296}", -3, NULL},
      {"{\"limit\":0}", 0, "[]"},
      {"{\"any_tag\":[],\"all_tags\":[]}", 0, "[{\"id\":7,"},
      {"{\"content_contains\":\"SECOND\",\"created_after_ns\":1,\"created_before_ns\":1}", 0, "[{\"id\":7,"},
      {"{\"updated_after_ns\":4}", 0, "[]"},
      {"{\"tag\":\"t\"}", 0, "[]"},
  };
  for (size_t i = 0; i < sizeof filters / sizeof filters[0]; ++i) {
    /* A non-NULL start value makes the clearing visible: if a refusal left the output alone, the
       NULL check below would fail. On success the call replaces the pointer with a string that has
       to be freed. */
    json = (char*)"untouched";
    int32_t rc = orv_memories_list(m, filters[i].filter, &json, &len);
    CHECK(rc == filters[i].rc, "filter %s: %d", filters[i].filter, rc);
    if (filters[i].answer == NULL) {
      CHECK(json == NULL && len == 0, "filter %s: outputs cleared", filters[i].filter);
    } else {
      CHECK(json && strncmp(json, filters[i].answer, strlen(filters[i].answer)) == 0, "filter %s: %s",
            filters[i].filter, json ? json : "(null)");
      orv_free_string(json);
    }
  }
  CHECK(orv_memories_wait_for_token(m, 8, seq, 0) == 0 && orv_memories_wait_for_token(m, 8, seq + 1, 0) == 1 &&
            orv_memories_wait_for_token(m, 9, seq, 0) == -104,
        "token polls");
  CHECK(orv_memories_adapter_close(m) == 0, "close");
  CHECK(orv_memories_store(m, "[8,\"c\",[],\"s\",1]", &seq) == -101, "closed adapter refuses a store");
  orv_memories_adapter_free(m);
  orv_redex_free(redex);
}

/* Opens bundles with and without models, then moves one to another manager. After the first free,
   db is reused as the output of the refused opens, so it holds no bundle until the next open that
   answers 0. */
static void orvdb_selftest(OrvRedexHandle* redex) {
  OrvDbHandle* db = NULL;
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":3}", &db) == 0, "open empty bundle");
  uint8_t* bytes = NULL;
  uint64_t len = 0;
  /* With no model asked for, the bundle is one zero byte for each of the two models. The first
     byte belongs to tasks, as the checks further down show by finding 1 there. */
  CHECK(orv_orvdb_snapshot(db, &bytes, &len) == 0 && len == 2 && bytes[0] == 0 && bytes[1] == 0, "00 00");
  orv_orvdb_free_bundle(bytes, len);
  OrvTasksAdapterHandle* none = NULL;
  CHECK(orv_orvdb_tasks(db, &none) == -102 && none == NULL, "no tasks model");
  orv_orvdb_free(db);
  CHECK(orv_orvdb_close(db) == -8, "freed bundle");
  /* The opens that follow fail on the configuration alone and give -3. In the array form the
     origin comes first and the tasks flag third, as in "[9,false,true]", so an empty array lacks
     the origin. */
  CHECK(orv_orvdb_open(redex, "{\"persistent\":true}", &db) == -3, "origin required");
  CHECK(orv_orvdb_open(redex, "[]", &db) == -3, "empty array");
  CHECK(orv_orvdb_open(redex, "[1,false,false,false,false]", &db) == -3, "five values");
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":1,\"with_tasks\":null}", &db) == -3, "null flag");
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":\"1\"}", &db) == -3, "origin as text");
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":1,\"with_tasks\":1}", &db) == -3, "flag as number");
  /* A misspelt flag counts as an unknown member and is ignored, so the open succeeds with tasks
     left out. The mistake shows only when the model is asked for and the answer is -102. */
  CHECK(orv_orvdb_open(redex, "{\"origin_hash\":1,\"with_task\":true,\"extra\":[{}]}", &db) == 0,
        "members of other names ignored");
  CHECK(orv_orvdb_tasks(db, &none) == -102 && none == NULL, "misspelt flag left tasks closed");
  orv_orvdb_free(db);
  static const uint8_t two[] = {2, 0};
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", two, 2, &db) == -102, "presence 2");
  /* NULL with length 3 is a bad argument and gives -1, while NULL with length 0 on the next line
     means no snapshot and opens empty models. */
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", NULL, 3, &db) == -1, "NULL snapshot with length");
  CHECK(orv_orvdb_open_from_snapshot(redex, "[9,false,true]", NULL, 0, &db) == 0, "no snapshot");
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_orvdb_tasks(db, &t) == 0, "tasks model");
  uint64_t seq = 0;
  /* The wait makes sure that task 4 is folded before the snapshot is taken, so the bundle is
     certain to hold it. */
  CHECK(orv_tasks_create(t, 4, "from bundle", 1, &seq) == 0 && orv_tasks_wait_for_seq(t, seq, 5000) == 0, "create");
  CHECK(orv_orvdb_snapshot(db, &bytes, &len) == 0 && len > 2 && bytes[0] == 1, "tasks entry present");
  OrvDbHandle* again = NULL;
  /* The second manager has an empty log of its own, so task 4 can reach the restored model only
     through the bundle's bytes. */
  OrvRedexHandle* other = orv_redex_new(NULL);
  CHECK(orv_orvdb_open_from_snapshot(other, "{\"origin_hash\":9,\"with_tasks\":true}", bytes, len, &again) == 0,
        "restore on another manager");
  /* The bytes may be released as soon as the open has returned; the restored model goes on working
     without them. */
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
  /* The restored model's channel is fresh: its first write is seq 0, below
   * the bundle's position, and must be folded all the same. */
  uint64_t after = 99;
  /* after starts at 99, so the 0 shows a sequence number really written. A fold that skipped
     everything up to the position stored in the bundle would drop this event and lose task 6. */
  CHECK(orv_tasks_create(t2, 6, "after the move", 2, &after) == 0 && after == 0 &&
            orv_tasks_wait_for_token(t2, 9, after, 5000) == 0,
        "a write after the restore");
  CHECK(orv_tasks_list(t2, "{\"order_by\":\"id_asc\"}", &b, &lb) == 0 && b && strstr(b, "\"id\":4") &&
            strstr(b, "\"id\":6"),
        "the write after the restore is folded");
  orv_free_string(b);
  CHECK(orv_orvdb_close(db) == 0 && orv_orvdb_close(again) == 0, "close bundles");
  /* Closing the bundle also closes the model behind t, although t was handed out separately. The
     answer is -101 for a closed adapter and not -8, since the handle itself lives until it is
     freed below. */
  CHECK(orv_tasks_create(t, 5, "x", 1, &seq) == -101, "bundle close closes the handed-out adapter");
  orv_tasks_adapter_free(t);
  orv_tasks_adapter_free(t2);
  orv_orvdb_free(db);
  orv_orvdb_free(again);
  orv_redex_free(other);
}

/* The bundle string as a host may hand it back: with bytes after it, with a
 * resume point that cannot be resumed, and undecodable before the manager is
 * looked at. */
static void orvdb_snapshot_edges_selftest(void) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvDbHandle* db = NULL;
  CHECK(orv_orvdb_open(redex, "[7,false,true]", &db) == 0, "tasks-only bundle");
  OrvTasksAdapterHandle* t = NULL;
  uint64_t seq = 0;
  CHECK(orv_orvdb_tasks(db, &t) == 0 && orv_tasks_create(t, 1, "kept", 1, &seq) == 0 &&
            orv_tasks_wait_for_seq(t, seq, 5000) == 0,
        "a task in the bundle");
  uint8_t* bytes = NULL;
  uint64_t len = 0;
  /* The first byte, 1, says that tasks are present and the last, 0, that memories are not. The
     steps below cut and extend the bundle by position and rely on this shape. */
  CHECK(orv_orvdb_snapshot(db, &bytes, &len) == 0 && len > 4 && bytes[0] == 1 && bytes[len - 1] == 0, "snapshot");
  /* Where the tasks part's resume point starts: after the state's varint length and bytes. */
  uint64_t state_len = 0, at = 1;
  /* Reads a varint: seven bits a byte, lowest first, with the high bit set while more bytes
     follow. For example ac 02 gives 0x2c + (2 << 7) = 44 + 256 = 300. at starts behind the
     presence byte and ends on the first byte of the state. */
  for (int shift = 0; at < len; shift += 7) {
    uint8_t b = bytes[at++];
    state_len |= (uint64_t)(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  uint64_t resume_at = at + state_len;
  CHECK(resume_at < len && bytes[resume_at] == 1, "the tasks part has a resume point");
  /* The copy has room for three extra bytes. They follow a complete bundle, so the open must stop
     reading at the bundle's own end and not insist that the length is used up. */
  uint8_t* longer = malloc(len + 3);
  memcpy(longer, bytes, len);
  memcpy(longer + len, "\x05\x06\x07", 3);
  OrvDbHandle* again = NULL;
  /* The configuration asks for memories although the bundle has none. That is no error: the
     memories model opens empty while tasks come from the bundle. */
  CHECK(orv_orvdb_open_from_snapshot(redex, "{\"origin_hash\":7,\"with_tasks\":true,\"with_memories\":true}", longer,
                                     len + 3, &again) == 0,
        "bytes after the bundle are ignored");
  OrvTasksAdapterHandle* t2 = NULL;
  OrvMemoriesAdapterHandle* m2 = NULL;
  char* json = NULL;
  uint64_t json_len = 0;
  CHECK(orv_orvdb_tasks(again, &t2) == 0 && orv_orvdb_memories(again, &m2) == 0, "both models");
  CHECK(orv_tasks_list(t2, NULL, &json, &json_len) == 0 && json && strstr(json, "\"kept\""), "tasks restored");
  orv_free_string(json);
  CHECK(orv_memories_list(m2, NULL, &json, &json_len) == 0 && json && strcmp(json, "[]") == 0, "memories fresh");
  orv_free_string(json);
  /* Freeing the handed-out adapters first does not close the bundle; its own close afterwards
     still answers 0. */
  orv_tasks_adapter_free(t2);
  orv_memories_adapter_free(m2);
  CHECK(orv_orvdb_close(again) == 0, "close");
  orv_orvdb_free(again);
  free(longer);

  /* The 12 is the size of max_seq below and has to change with it. */
  uint8_t* stuck = malloc(resume_at + 12);
  memcpy(stuck, bytes, resume_at);
  static const uint8_t max_seq[] = {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0};
  /* Replaces only what follows the state, which is copied unchanged, so the refusal can only come
     from the resume point. After the largest 64-bit sequence number there is no next one to resume
     at; adding one would wrap round to 0. */
  memcpy(stuck + resume_at, max_seq, sizeof max_seq);
  /* A non-NULL value shows that a failed bundle open clears its output. The adapter opens behave
     differently and leave theirs as it was, which open_refusals_selftest checks. */
  again = (OrvDbHandle*)1;
  OrvRedexHandle* other = orv_redex_new(NULL);
  CHECK(orv_orvdb_open_from_snapshot(other, "[7,false,true]", stuck, resume_at + sizeof max_seq, &again) == -102 &&
            again == NULL,
        "a resume point at the largest sequence number is refused");
  free(stuck);

  static const uint8_t presence_two[] = {2, 0};
  orv_redex_free(other);
  again = (OrvDbHandle*)1;
  CHECK(orv_orvdb_open_from_snapshot(other, "[7]", presence_two, 2, &again) == -102 && again == NULL,
        "an undecodable bundle is refused before the freed manager");
  /* Without bytes to decode, the same freed manager is what the call finds wrong, and the code
     changes from -102 to -8. */
  CHECK(orv_orvdb_open(other, "[7]", &again) == -8 && again == NULL, "freed manager");
  orv_orvdb_free_bundle(bytes, len);
  orv_tasks_adapter_free(t);
  CHECK(orv_orvdb_close(db) == 0, "close");
  orv_orvdb_free(db);
  orv_redex_free(redex);
}

/* Runs links, a fan-out with its join, and triggers on one workflow adapter. Ids 1 to 4 form the
   link tree, 10 to 12 the shard group and 20 the triggers, so the parts do not touch each other's
   tasks. */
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
  /* The order is level by level: 1, then its children 2 and 4, then 3 under 2. A walk that went
     down first would give 1, 2, 3, 4. */
  CHECK(orv_workflow_subtree(w, 1, ids, 8, &count) == 0 && count == 4 && ids[0] == 1 && ids[1] == 2 && ids[2] == 4 &&
            ids[3] == 3,
        "subtree [1, 2, 4, 3]");
  uint64_t snap_len = 0, last = 0;
  int32_t has_last = 0;
  /* A NULL buffer of size 0 asks only for the length. The last sequence number equals seq because
     the wait above has already seen the newest event folded. */
  CHECK(orv_workflow_snapshot(w, NULL, 0, &snap_len, &last, &has_last) == 0 && has_last == 1 && last == seq,
        "snapshot length");
  /* try_join on both faces' table. */
  uint64_t shards[2] = {10, 11};
  ShardGroup* g = NULL;
  CHECK(orv_shard_group_new(shards, 2, 12, &g) == 0, "group");
  CHECK(orv_workflow_fan_out(w, g, &seq) == 0, "fan out");
  /* The join answers 0 when it submits the reduce, 1 when that was already submitted, 2 while
     shards are pending and 3 when one has failed. The start value -1 is none of these, so a call
     that does not write kind is noticed. */
  int32_t kind = -1;
  uint64_t failed_ids[2];
  uint64_t nfailed = 0;
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 2, "pending");
  /* The join decides on the state as folded so far: each step waits for the fold. */
  CHECK(orv_workflow_complete(w, 10, &seq) == 0 && orv_workflow_fail(w, 11, &seq) == 0, "complete / fail");
  CHECK(orv_workflow_wait_for_seq(w, seq, 10000) == 0, "fold of fail");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 3 && nfailed == 1 &&
            failed_ids[0] == 11,
        "failed [11]");
  /* Submitting 11 again makes the failed shard open once more, and completing it leaves both
     shards done, so the next join can go through. */
  CHECK(orv_workflow_submit(w, 11, &seq) == 0 && orv_workflow_complete(w, 11, &seq) == 0, "redo 11");
  CHECK(orv_workflow_wait_for_seq(w, seq, 10000) == 0, "fold of redo");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 0, "submitted");
  /* The submission made by the join is itself an event. Only when it is folded can a second join
     see it and answer 1 instead of submitting again. */
  CHECK(orv_workflow_wait_for_seq(w, seq, 10000) == 0, "fold of the reduce");
  CHECK(orv_workflow_try_join(w, g, &kind, &seq, failed_ids, 2, &nfailed) == 0 && kind == 1,
        "once folded: already submitted");
  orv_shard_group_free(g);
  /* Triggers: arm, change, tick, with room for fewer than fired: those
   * not written are disarmed all the same, and the count says so. */
  OrvTriggerEngineHandle* e = NULL;
  CHECK(orv_trigger_engine_new(w, &e) == 0, "engine");
  /* The last two arguments of an arm call are the action's kind and id, which come back in kinds
     and out_ids when it fires. Kinds 0 and 1 are accepted; 2 is refused and arms nothing, which
     keeps the count at 3. */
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
  /* The 77 lies just past the room of one entry given to the next call. It must still be there
     afterwards, which shows that the call writes no further than its room. */
  out_ids[1] = 77;
  /* Task 20 is done, which also counts as terminal, so both of its triggers fire: fired is 2 while
     only action 100 is written. */
  CHECK(orv_trigger_on_task_change(e, 20, 0, kinds, out_ids, 1, &fired) == 0 && fired == 2 && kinds[0] == 0 &&
            out_ids[0] == 100 && out_ids[1] == 77,
        "first of two written, both counted");
  CHECK(orv_trigger_armed_count(e, &armed) == 0 && armed == 1, "only the tick is still armed");
  CHECK(orv_trigger_on_tick(e, 5, kinds, out_ids, 4, &fired) == 0 && fired == 1 && out_ids[0] == 102 &&
            kinds[0] == 1,
        "the tick alone: the unwritten action is gone");
  CHECK(orv_trigger_arm_at_tick(e, 6, 0, 103) == 0 && orv_trigger_on_tick(e, 6, NULL, NULL, 4, &fired) == 0 &&
            fired == 1 && orv_trigger_armed_count(e, &armed) == 0 && armed == 0,
        "nowhere to write: counted and disarmed");
  orv_workflow_adapter_free(w);
  /* The engine keeps what it needs of the workflow alive after the adapter handle is freed.
     Nothing fires because the triggers on task 20 are already spent. */
  CHECK(orv_trigger_on_task_change(e, 20, 0, kinds, out_ids, 4, &fired) == 0 && fired == 0,
        "engine outlives the adapter handle");
  orv_trigger_engine_free(e);
  CHECK(orv_trigger_armed_count(e, &armed) == -8, "freed engine");
  orv_trigger_engine_free(e);
}

/* The workflow state machine as a C host drives it, then the same state
 * carried over by a snapshot. */
static void workflow_transitions_selftest(void) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvWorkflowAdapterHandle* w = NULL;
  CHECK(orv_workflow_adapter_open(redex, 3, 0, &w) == 0, "open workflow");
  uint64_t seq = 0;
  /* 1: done stays done; 2: failed then revived; 3: stepped twice after two retries. */
  CHECK(orv_workflow_submit(w, 1, &seq) == 0 && orv_workflow_complete(w, 1, &seq) == 0 &&
            orv_workflow_start(w, 1, &seq) == 0 && orv_workflow_retry(w, 1, &seq) == 0,
        "transitions of a done task are appended");
  CHECK(orv_workflow_submit(w, 2, &seq) == 0 && orv_workflow_fail(w, 2, &seq) == 0 && orv_workflow_retry(w, 2, &seq) == 0,
        "fail, retry");
  CHECK(orv_workflow_submit(w, 3, &seq) == 0 && orv_workflow_retry(w, 3, &seq) == 0 && orv_workflow_retry(w, 3, &seq) == 0 &&
            orv_workflow_advance(w, 3, &seq) == 0 && orv_workflow_advance(w, 3, &seq) == 0 && orv_workflow_block(w, 3, &seq) == 0,
        "retry twice, advance twice, block");
  /* 9 has no record: cancelled, then submitted (which clears it); 8 stays cancelled. */
  CHECK(orv_workflow_request_cancel(w, 8, &seq) == 0 && orv_workflow_request_cancel(w, 9, &seq) == 0 &&
            orv_workflow_submit(w, 9, &seq) == 0,
        "cancel requests");
  /* 5 under 4 under 2, and 5 also under 3; deleting 4 takes 5 with it and leaves 2's list. */
  CHECK(orv_workflow_link(w, 2, 4, &seq) == 0 && orv_workflow_link(w, 2, 4, &seq) == 0 &&
            orv_workflow_link(w, 4, 5, &seq) == 0 && orv_workflow_link(w, 3, 5, &seq) == 0 &&
            orv_workflow_submit(w, 4, &seq) == 0 && orv_workflow_submit(w, 5, &seq) == 0,
        "links");
  ShardGroup* empty = NULL;
  /* The fan-out has its own variable because it sets the number to 0 when it appends nothing.
     Writing that into seq would make the wait below stop at event 0 instead of the last one. */
  uint64_t fan_seq = 77;
  CHECK(orv_shard_group_new(NULL, 0, 30, &empty) == 0 && orv_workflow_fan_out(w, empty, &fan_seq) == 0 && fan_seq == 0,
        "fan-out of no shard appends nothing");
  CHECK(orv_workflow_wait_for_seq(w, seq, 5000) == 0, "wait");
  uint64_t ids[8];
  uint64_t count = 0;
  CHECK(orv_workflow_subtree(w, 2, ids, 8, &count) == 0 && count == 3 && ids[0] == 2 && ids[1] == 4 && ids[2] == 5,
        "one entry per child: [2, 4, 5]");
  CHECK(orv_workflow_subtree(w, 3, ids, 1, &count) == 0 && count == 2 && ids[0] == 3, "a second parent: 2 ids, 1 copied");
  CHECK(orv_workflow_subtree(w, 42, ids, 8, &count) == 0 && count == 1 && ids[0] == 42, "an unknown id is its own subtree");
  /* Task 1 stays done, status 4, and the retry after that is not counted. Task 2 is at status 1
     with one attempt after its failure and retry. Task 3 is blocked, status 3, at step 2; its two
     retries no longer show because advancing sets the attempts back to 0. Id 42 has no record, and
     its 7s are the start values from the loop below. */
  struct {
    uint64_t id;
    int32_t found;
    uint32_t step, status, attempts;
  } const expected[] = {{1, 1, 0, 4, 0}, {2, 1, 0, 1, 1}, {3, 1, 2, 3, 0}, {42, 0, 7, 7, 7}};
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    int32_t found = -1;
    /* The 7s are the values expected for an id that is not found, so that row checks that the call
       leaves these outputs alone. */
    uint32_t step = 7, status = 7, attempts = 7;
    CHECK(orv_workflow_get(w, expected[i].id, &found, &step, &status, &attempts) == 0 && found == expected[i].found &&
              step == expected[i].step && status == expected[i].status && attempts == expected[i].attempts,
          "task %llu: found %d step %u status %u attempts %u", (unsigned long long)expected[i].id, found, step,
          status, attempts);
  }
  int32_t cancelled = -1;
  CHECK(orv_workflow_is_cancel_requested(w, 8, &cancelled) == 0 && cancelled == 1, "8 cancelled");
  CHECK(orv_workflow_is_cancel_requested(w, 9, &cancelled) == 0 && cancelled == 0, "9 submitted again");

  uint64_t len = 0, last = 0;
  int32_t has_last = 0;
  CHECK(orv_workflow_snapshot(w, NULL, 0, &len, &last, &has_last) == 0 && len > 4 && has_last == 1 && last == seq,
        "snapshot length");
  uint8_t* state = malloc(len);
  uint64_t short_len = 0;
  /* Every byte is set to 0xee first, so a write past the two bytes offered next would show at
     state[2]. */
  memset(state, 0xee, len);
  CHECK(orv_workflow_snapshot(w, state, 2, &short_len, &last, &has_last) == 0 && short_len == len && state[2] == 0xee,
        "a short buffer takes what fits and hears the full length");
  /* The buffer holds only the first two bytes of the state so far, so the full snapshot has to be
     taken again before the reopen below can use it. */
  CHECK(orv_workflow_snapshot(w, state, len, &short_len, &last, &has_last) == 0, "snapshot");
  OrvWorkflowAdapterHandle* again = (OrvWorkflowAdapterHandle*)1;
  /* The state is good, so the refusal is for the resume point alone: nothing can follow
     UINT64_MAX. The output keeps its old value here, whereas a failed bundle open sets it to NULL. */
  CHECK(orv_workflow_open_from_snapshot(redex, 3, 0, state, len, UINT64_MAX, 1, &again) == -101 &&
            again == (OrvWorkflowAdapterHandle*)1,
        "a resume point at the largest sequence number");
  CHECK(orv_workflow_open_from_snapshot(redex, 3, 0, NULL, 3, 0, 0, &again) == -1, "NULL state with a length");
  /* Here no bytes at all are an error, because a workflow state has at least its event counter. A
     bundle open takes the same arguments as a fresh start. */
  CHECK(orv_workflow_open_from_snapshot(redex, 3, 0, NULL, 0, 0, 0, &again) == -101, "no event counter");
  /* The reopened adapter shares the manager and origin with w, which is still open. last and
     has_last tell it where the state ends, so that it goes on with the events after that. */
  CHECK(orv_workflow_open_from_snapshot(redex, 3, 0, state, len, last, has_last, &again) == 0, "reopen");
  uint64_t a[6], b[6];
  /* The 3 tasks counted under status 0 are 4, 5 and 9, submitted and never started. Task 8 has
     only a cancel request and no record, so it is counted nowhere. */
  CHECK(orv_workflow_status_counts(w, a) == 0 && orv_workflow_status_counts(again, b) == 0 &&
            memcmp(a, b, sizeof a) == 0 && a[0] == 3 && a[1] == 1 && a[3] == 1 && a[4] == 1,
        "the same counts: %llu %llu %llu %llu %llu %llu", (unsigned long long)b[0], (unsigned long long)b[1],
        (unsigned long long)b[2], (unsigned long long)b[3], (unsigned long long)b[4], (unsigned long long)b[5]);
  CHECK(orv_workflow_is_cancel_requested(again, 8, &cancelled) == 0 && cancelled == 1, "cancel set carried over");
  CHECK(orv_workflow_subtree(again, 2, ids, 8, &count) == 0 && count == 3, "links carried over");
  CHECK(orv_workflow_delete(again, 4, &seq) == 0 && orv_workflow_wait_for_seq(again, seq, 5000) == 0, "delete 4");
  CHECK(orv_workflow_subtree(again, 2, ids, 8, &count) == 0 && count == 1, "4 left its parent's list");
  int32_t found = -1;
  uint32_t step = 0, status = 0, attempts = 0;
  /* Task 5 was linked under 3 as well. That second parent does not keep it: deleting 4 removes
     everything below it. */
  CHECK(orv_workflow_get(again, 5, &found, &step, &status, &attempts) == 0 && found == 0, "5 went with 4");
  free(state);
  orv_shard_group_free(empty);
  orv_workflow_adapter_free(again);
  orv_workflow_adapter_free(w);
  orv_workflow_adapter_free(w);
  CHECK(orv_workflow_submit(w, 1, &seq) == -8 && orv_workflow_subtree(w, 1, ids, 8, &count) == -8 &&
            orv_workflow_snapshot(w, NULL, 0, &len, &last, &has_last) == -8 && orv_workflow_wait_for_seq(w, 0, 1) == -8,
        "freed handle");
  orv_redex_free(redex);
}

/* Which triggers fire, which are dropped as unreachable, in what order. */
static void trigger_rules_selftest(void) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvWorkflowAdapterHandle* w = NULL;
  OrvTriggerEngineHandle* e = NULL;
  CHECK(orv_workflow_adapter_open(redex, 4, 0, &w) == 0 && orv_trigger_engine_new(w, &e) == 0, "engine");
  uint32_t kinds[4];
  uint64_t ids[4];
  /* fired starts at 9 so that the 0 expected from the first call has to be written by it. */
  size_t fired = 9, armed = 0;
  CHECK(orv_trigger_on_task_change(e, 1, 0, kinds, ids, 4, &fired) == 0 && fired == 0, "nothing armed on 1");
  /* Task 1 fails: its after-task and if-result triggers are dropped, the after-terminal one fires. */
  CHECK(orv_trigger_arm_after_task(e, 1, 0, 10) == 0 && orv_trigger_arm_if_result(e, 1, "k", "v", 0, 11) == 0 &&
            orv_trigger_arm_after_terminal(e, 1, 1, 12) == 0,
        "arm on 1");
  /* Task 2 is done with "k" = "V": only the exact value fires, in arming order with the plain one. */
  CHECK(orv_trigger_arm_after_task(e, 2, 0, 20) == 0 && orv_trigger_arm_if_result(e, 2, "k", "v", 0, 21) == 0 &&
            orv_trigger_arm_if_result(e, 2, "k", "V", 1, 22) == 0 && orv_trigger_record_result(e, 2, "k", "V") == 0,
        "arm on 2");
  CHECK(orv_trigger_arm_at_tick(e, 11, 1, 31) == 0 && orv_trigger_arm_at_tick(e, 10, 1, 30) == 0 &&
            orv_trigger_arm_at_tick(e, 3, 1, 29) == 0 && orv_trigger_arm_at_tick(e, 1000, 1, 32) == 0,
        "arm ticks");
  /* The 10 are three triggers on task 1, three on task 2 and four ticks. The refused kind 2 must
     not add an eleventh. */
  CHECK(orv_trigger_arm_at_tick(e, 5, 2, 33) == -101 && orv_trigger_armed_count(e, &armed) == 0 && armed == 10,
        "kind 2 arms nothing");
  /* The order of the checks shows in the codes: with a NULL engine and a key that is not UTF-8 the
     answer is -2, so the text is looked at first. With good text the NULL engine gives -1. */
  CHECK(orv_trigger_record_result(e, 2, "k", "\xff") == -2 && orv_trigger_arm_if_result(e, 2, NULL, "v", 0, 1) == -1 &&
            orv_trigger_arm_if_result(NULL, 1, "\xff", "v", 0, 5) == -2 &&
            orv_trigger_arm_if_result(NULL, 1, "k", "v", 0, 5) == -1,
        "argument refusals");
  uint64_t seq = 0;
  CHECK(orv_workflow_submit(w, 1, &seq) == 0 && orv_workflow_start(w, 1, &seq) == 0 &&
            orv_workflow_wait_for_seq(w, seq, 5000) == 0,
        "1 running");
  /* A running task is neither done nor terminal, so nothing is decided yet: triggers may be
     dropped only once they can no longer fire. */
  CHECK(orv_trigger_on_task_change(e, 1, 0, kinds, ids, 4, &fired) == 0 && fired == 0, "running: all stay armed");
  CHECK(orv_workflow_fail(w, 1, &seq) == 0 && orv_workflow_submit(w, 2, &seq) == 0 &&
            orv_workflow_complete(w, 2, &seq) == 0 && orv_workflow_wait_for_seq(w, seq, 5000) == 0,
        "1 failed, 2 done");
  /* Actions 10 and 11 need task 1 to be done, which cannot follow from this failure, so they are
     dropped. fired counts only action 12, and the drop shows later in the armed count. */
  CHECK(orv_trigger_on_task_change(e, 1, 0, kinds, ids, 4, &fired) == 0 && fired == 1 && ids[0] == 12 && kinds[0] == 1,
        "failed: only after-terminal fires");
  /* The recorded value is "V", so action 21, which wants "v", is dropped and 20 and 22 fire. */
  CHECK(orv_trigger_on_task_change(e, 2, 0, kinds, ids, 4, &fired) == 0 && fired == 2 && ids[0] == 20 && ids[1] == 22,
        "done: the plain trigger and the exact value, in arming order");
  CHECK(orv_trigger_on_task_change(e, 2, 0, kinds, ids, 4, &fired) == 0 && fired == 0, "a second change fires nothing");
  CHECK(orv_trigger_armed_count(e, &armed) == 0 && armed == 4, "only the ticks remain");
  /* The ticks were armed as 11, 10, 3 and 1000 but come out by number. A tick of 10 fires all that
     are due by then, 3 and 10, and leaves 11 and 1000 armed. */
  CHECK(orv_trigger_on_tick(e, 10, kinds, ids, 4, &fired) == 0 && fired == 2 && ids[0] == 29 && ids[1] == 30,
        "ticks 3 and 10 in tick order");
  CHECK(orv_trigger_on_tick(e, UINT64_MAX, kinds, ids, 4, &fired) == 0 && fired == 2 && ids[0] == 31 && ids[1] == 32,
        "the largest tick fires the rest");
  orv_trigger_engine_free(e);
  CHECK(orv_trigger_arm_at_tick(e, 1, 0, 1) == -8, "a freed engine answers -8");
  orv_workflow_adapter_free(w);
  orv_redex_free(redex);
}

/* Passes the watch to the reader thread and its answer back. rc is written by that thread and read
   only after the join, so it needs no lock. */
struct blocked_reader {
  OrvTasksWatchHandle* watch;
  int32_t rc;
};

/* Waits without a limit, so it returns only when there is a change or the watch refuses the call.
   The string is released in both cases, since json is still NULL when nothing was answered. */
static void* read_next(void* arg) {
  struct blocked_reader* r = (struct blocked_reader*)arg;
  char* json = NULL;
  uint64_t len = 0;
  r->rc = orv_tasks_watch_next(r->watch, 0, &json, &len);
  orv_free_string(json);
  return NULL;
}

/* Freeing a watch while a reader waits without a time limit: the free waits
 * for the reader as long as the drain limit allows and then gives up, leaving
 * the watch to the reader, which still finishes normally with the next change. */
static void watch_free_waits_for_a_blocked_reader(OrvRedexHandle* redex) {
  OrvTasksAdapterHandle* t = NULL;
  CHECK(orv_tasks_adapter_open(redex, 77, 0, &t) == 0, "open");
  char* snap = NULL;
  uint64_t len = 0;
  OrvTasksWatchHandle* w = NULL;
  CHECK(orv_tasks_snapshot_and_watch(t, NULL, &snap, &len, &w) == 0, "watch");
  orv_free_string(snap);
  struct blocked_reader r = {w, -100};
  pthread_t th;
  /* The pause after this gives the thread time to enter the wait before the watch is freed. It
     cannot guarantee it, which is why two answers are accepted at the end. */
  pthread_create(&th, NULL, read_next, &r);
  struct timespec pause = {0, 50 * 1000 * 1000};
  nanosleep(&pause, NULL);
  orv_tasks_watch_free(w);
  CHECK(orv_tasks_watch_next(w, 0, &snap, &len) == -8, "the freed watch refuses new calls");
  uint64_t seq = 0;
  /* This change is what lets the waiting reader return. It must come before the join, which would
     otherwise wait for a thread that has nothing to wake it. */
  CHECK(orv_tasks_create(t, 1, "after the free", 1, &seq) == 0, "create");
  pthread_join(th, NULL);
  /* -8 only if the reader had not started before the free. */
  CHECK(r.rc == 0 || r.rc == -8, "blocked reader finished: %d", r.rc);
  orv_tasks_adapter_close(t);
  orv_tasks_adapter_free(t);
}

/* One thread's share of the work. base separates the id ranges: thread 3 creates 3000 to 3999, so
   no two threads create the same id. Each thread counts failures in its own struct, which is read
   after the join. */
struct creator {
  OrvTasksAdapterHandle* t;
  uint64_t base;
  int failures;
};

/* Counts failures instead of using CHECK, because the counters behind CHECK are plain ints shared
   by the whole program and not meant to be changed from several threads at once. */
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
  /* Eight threads with 1000 creates each append 8000 events to a new channel, numbered 0 to 7999.
     Once 7999 is folded, all the others are too, whatever order the threads ran in. */
  CHECK(orv_tasks_wait_for_seq(t, 7999, 10000) == 0, "all folded");
  char* json = NULL;
  uint64_t len = 0;
  CHECK(orv_tasks_list(t, NULL, &json, &len) == 0, "list");
  size_t n = 0;
  /* Counts the tasks by the text that opens each one. p moves on by one after a match so that the
     next search does not find the same place again; a lost or overwritten task would give fewer
     than 8000. */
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
  /* mkdtemp writes the directory's real name over the X characters, so this has to be an array
     that can be changed and not a pointer to a literal. */
  char dir[] = "/tmp/orv-c11-db-XXXXXX";
  CHECK(mkdtemp(dir) != NULL, "mkdtemp");
  const char* config = "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}";
  for (uint64_t round = 0; round < 25; ++round) {
    OrvRedexHandle* redex = orv_redex_new(dir);
    OrvDbHandle* db = NULL;
    int32_t rc = orv_orvdb_open(redex, config, &db);
    CHECK(rc == 0, "round %llu: reopen at once, got %d", (unsigned long long)round, rc);
    /* Stops at the first refused open, since the later rounds expect one task from every round
       before them. The directory is still removed after the loop. */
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
    /* Round 0 sees one task and round 24 sees 25, so each reopen brings back all that earlier
       rounds wrote and not just its own task. */
    CHECK(rc == 0 && n == round + 1, "round %llu sees %zu tasks", (unsigned long long)round, n);
    orv_free_string(json);
    orv_tasks_adapter_free(t);
    /* The close must come before the manager is freed and the next round begins, because it is the
       close that gives the channels back. */
    CHECK(orv_orvdb_close(db) == 0, "close");
    orv_orvdb_free(db);
    orv_redex_free(redex);
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK(system(cmd) == 0, "remove %s", dir);
}

/* An open whose memories model fails (an empty checkpoint) after its tasks
 * model opened hands the tasks channel back before it returns -102: with
 * the manager freed, the retry once the checkpoint is gone opens at once. */
static void orvdb_failed_open_selftest(void) {
  char dir[] = "/tmp/orv-c11-dbf-XXXXXX";
  CHECK(mkdtemp(dir) != NULL, "mkdtemp");
  char checkpoint[128];
  snprintf(checkpoint, sizeof checkpoint, "%s/daduzo/memories/daduzo.snapshot", dir);
  const char* config = "{\"origin_hash\":5,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}";
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvDbHandle* db = NULL;
  /* This first open also creates the directory in which the loop then places its checkpoint file;
     without it the fopen below would fail. */
  CHECK(orv_orvdb_open(redex, config, &db) == 0 && orv_orvdb_close(db) == 0, "first open");
  orv_orvdb_free(db);
  orv_redex_free(redex);
  for (uint64_t round = 0; round < 25; ++round) {
    /* Opening for writing and closing at once leaves a file of zero bytes. It exists, so the
       memories model tries to read it and fails, by which time tasks is already open. */
    FILE* empty = fopen(checkpoint, "wb");
    CHECK(empty != NULL && fclose(empty) == 0, "empty checkpoint");
    redex = orv_redex_new(dir);
    db = NULL;
    CHECK(orv_orvdb_open(redex, config, &db) == -102 && db == NULL, "round %llu: memories refused",
          (unsigned long long)round);
    /* db is NULL after the refusal, so there is no bundle to close. Only the manager is left to
       free before the retry. */
    orv_redex_free(redex);
    CHECK(remove(checkpoint) == 0, "remove the checkpoint");
    redex = orv_redex_new(dir);
    int32_t rc = orv_orvdb_open(redex, config, &db);
    CHECK(rc == 0, "round %llu: retry at once, got %d", (unsigned long long)round, rc);
    if (rc == 0) {
      CHECK(orv_orvdb_close(db) == 0, "close");
      orv_orvdb_free(db);
    }
    orv_redex_free(redex);
    if (rc != 0) break;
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
    /* The two adapters are handled apart so that, if only one opened, it is still closed and freed
       before the loop ends. */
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
  /* Skips the header and the records before the wanted one: record 1 starts at 24 + 24 = 48. */
  int ok = fseek(idx, 24 + record * 24L, SEEK_SET) == 0 && fread(rec, 1, 24, idx) == 24;
  fclose(idx);
  if (!ok) return 1;
  /* Puts the offset together from bytes 8 to 11 and the length from bytes 12 to 15, lowest byte
     first, whatever the byte order of the machine. For example 2c 01 00 00 gives 300. */
  long offset = (long)((uint32_t)rec[8] | (uint32_t)rec[9] << 8 | (uint32_t)rec[10] << 16 | (uint32_t)rec[11] << 24);
  long len = (long)((uint32_t)rec[12] | (uint32_t)rec[13] << 8 | (uint32_t)rec[14] << 16 | (uint32_t)rec[15] << 24);
  snprintf(path, sizeof path, "%s/dat", gen_dir);
  FILE* dat = fopen(path, "r+b");
  if (dat == NULL) return 1;
  int c = fseek(dat, offset + len - 1, SEEK_SET) == 0 ? fgetc(dat) : EOF;
  /* The second fseek is needed twice over: fgetc has moved past the byte, and C requires
     repositioning between a read and a write on the same stream. The exclusive or with 0xff turns
     every bit, so the byte is sure to differ, and the length stays the same. */
  ok = c != EOF && fseek(dat, offset + len - 1, SEEK_SET) == 0 && fputc(c ^ 0xff, dat) != EOF;
  /* fclose stands first so that the file is closed even when the change failed, and a write error
     that appears only on closing counts as a failure. */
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
      /* The limit is far longer than a test run should take, so an answer that came only after
         waiting it out would be noticed. */
      CHECK(orv_tasks_wait_for_token(t, 11, 3, 600000) == -107, "past it, with a deadline");
      /* The two waits ask different things. This one asks only how far the fold has come, and it
         has passed event 3; the token wait also reports that a record on the way could not be
         used. */
      CHECK(orv_tasks_wait_for_seq(t, 3, 0) == 0, "the fold goes past it");
    }
    orv_tasks_adapter_free(t);
    CHECK(orv_orvdb_close(db) == 0, "close");
    orv_orvdb_free(db);
    orv_redex_free(redex);
    if (round == 0) {
      char gen[256];
      /* Runs only after the adapter, bundle and manager of this round are gone, as corrupt_payload
         needs the channel's files closed. */
      snprintf(gen, sizeof gen, "%s/daduzo/tasks/v0000000001", dir);
      CHECK(corrupt_payload(gen, 1) == 0, "corrupt record 1");
    }
  }
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
  CHECK(system(cmd) == 0, "remove %s", dir);
}

/* Every model's open refuses the same way and leaves *out as it was. */
typedef int32_t (*open_model_fn)(OrvRedexHandle*, uint64_t, int32_t, void**);
/* Gives the tasks open the common signature of the table below. It goes through a local handle of
   the right type instead of casting void** to another pointer type, and copies the value back even
   on failure, so a caller can see whether the open touched it. A NULL out is passed on as NULL. */
static int32_t open_tasks(OrvRedexHandle* r, uint64_t o, int32_t p, void** out) {
  OrvTasksAdapterHandle* h = out == NULL ? NULL : (OrvTasksAdapterHandle*)*out;
  int32_t rc = orv_tasks_adapter_open(r, o, p, out == NULL ? NULL : &h);
  if (out != NULL) *out = h;
  return rc;
}
static int32_t open_memories(OrvRedexHandle* r, uint64_t o, int32_t p, void** out) {
  OrvMemoriesAdapterHandle* h = out == NULL ? NULL : (OrvMemoriesAdapterHandle*)*out;
  int32_t rc = orv_memories_adapter_open(r, o, p, out == NULL ? NULL : &h);
  if (out != NULL) *out = h;
  return rc;
}
static int32_t open_workflow(OrvRedexHandle* r, uint64_t o, int32_t p, void** out) {
  OrvWorkflowAdapterHandle* h = out == NULL ? NULL : (OrvWorkflowAdapterHandle*)*out;
  int32_t rc = orv_workflow_adapter_open(r, o, p, out == NULL ? NULL : &h);
  if (out != NULL) *out = h;
  return rc;
}

static void open_refusals_selftest(void) {
  static const struct {
    const char* name;
    open_model_fn open;
  } models[] = {{"tasks", open_tasks}, {"memories", open_memories}, {"workflow", open_workflow}};
  OrvRedexHandle* in_memory = orv_redex_new(NULL);
  OrvRedexHandle* freed = orv_redex_new(NULL);
  orv_redex_free(freed);
  for (size_t i = 0; i < sizeof models / sizeof models[0]; ++i) {
    /* The address of the table entry is a non-NULL value that no open would hand out, so any write
       to the output by a refused open is seen. */
    void* sentinel = (void*)&models[i];
    void* out = sentinel;
    CHECK(models[i].open(NULL, 1, 0, &out) == -1 && out == sentinel, "%s: NULL redex", models[i].name);
    CHECK(models[i].open(in_memory, 1, 0, NULL) == -1, "%s: NULL out", models[i].name);
    CHECK(models[i].open(freed, 1, 0, &out) == -8 && out == sentinel, "%s: freed redex", models[i].name);
    /* A persistent model needs a manager with a directory. */
    CHECK(models[i].open(in_memory, 1, 1, &out) == -101 && out == sentinel, "%s: persistent without a directory",
          models[i].name);
  }
  orv_redex_free(in_memory);
}

static int selftest(void) {
  open_refusals_selftest();
  orvdb_reopen_selftest();
  orvdb_failed_open_selftest();
  adapter_reopen_selftest();
  corrupt_record_selftest();
  OrvRedexHandle* redex = orv_redex_new(NULL);
  /* Has to be the first case on the shared manager, because it expects its first task to be event
     0 on the tasks channel. The bundle and blocked reader cases write tasks to the same manager
     later. */
  tasks_selftest(redex);
  memories_selftest(redex);
  memories_documents_selftest();
  orvdb_selftest(redex);
  orvdb_snapshot_edges_selftest();
  workflow_selftest(redex);
  workflow_transitions_selftest();
  trigger_rules_selftest();
  watch_free_waits_for_a_blocked_reader(redex);
  orv_redex_free(redex);
  concurrency_selftest();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

/* Leaves the loop only when a call fails or the process is killed, so there is no clean-up at the
   end; dump is meant to open the directory after such a stop. */
static int mutate(const char* dir, uint64_t origin, long count) {
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvTasksAdapterHandle* t = NULL;
  OrvMemoriesAdapterHandle* m = NULL;
  if (orv_tasks_adapter_open(redex, origin, 1, &t) != 0 || orv_memories_adapter_open(redex, origin, 1, &m) != 0) {
    fprintf(stderr, "open failed\n");
    return 1;
  }
  printf("ready\n");
  /* Standard output is buffered when it goes to a pipe, so without the flush a waiting parent
     process would not see the line in time. */
  fflush(stdout);
  char input[256];
  for (long i = 0;; ++i) {
    /* Ids repeat after 997 steps. 997 and 7 have no common factor, so within 7 * 997 = 6979 steps
       the cases that use id meet every id from 0 to 996. */
    uint64_t seq = 0, id = (uint64_t)(i % 997);
    int32_t rc = 0;
    switch (i % 7) {
      case 0: rc = orv_tasks_create(t, id, i % 2 ? "Straße" : "plain", (uint64_t)i, &seq); break;
      case 1: rc = orv_tasks_rename(t, id, "renamed \"q\"", (uint64_t)i, &seq); break;
      case 2: rc = orv_tasks_complete(t, id, (uint64_t)i, &seq); break;
      /* Uses i % 13 instead of id, so deletes only ever hit tasks 0 to 12 and the others stay to
         be listed. */
      case 3: rc = orv_tasks_delete(t, (uint64_t)(i % 13), &seq); break;
      case 4:
        snprintf(input, sizeof input,
                 "{\"id\":%llu,\"content\":\"c%ld\",\"tags\":[\"t%ld\",\"x\"],\"source\":\"s\",\"now_ns\":%ld}",
                 (unsigned long long)id, i, i % 5, i);
        rc = orv_memories_store(m, input, &seq);
        break;
      case 5: rc = orv_memories_pin(m, id, (uint64_t)i, &seq); break;
      /* Every third of these steps deletes and the others unpin: step 6 deletes memory 6, steps 13
         and 20 unpin 13 and 20, and step 27 deletes again. */
      default: rc = (i % 3) ? orv_memories_unpin(m, id, (uint64_t)i, &seq) : orv_memories_delete(m, id, &seq);
    }
    if (rc != 0) {
      fprintf(stderr, "mutation %ld failed: %d\n", i, rc);
      return 1;
    }
    /* Tells the parent that the asked number of changes has been accepted, then the loop goes on,
       so a kill can still land in the middle of a write. With a count of 5 the line follows step
       4. */
    if (i + 1 == count) {
      printf("done\n");
      fflush(stdout);
    }
  }
}

/* Prints what a new process finds in the directory. The lists are asked for in id order, so that
   two dumps can be compared as text. */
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
  /* The create serves to learn the next sequence number and comes after the lists, so the probe
     task is not in this output. It does stay in the directory: a second dump lists it and prints a
     higher number. */
  if (orv_tasks_create(t, 123456789, "probe", 0, &seq) != 0) return 1;
  printf("%s\n%s\n%llu\n", a, b, (unsigned long long)seq);
  orv_free_string(a);
  orv_free_string(b);
  orv_tasks_adapter_close(t);
  orv_memories_adapter_close(m);
  return 0;
}

/* Returns 0 only if every byte was written and the close succeeded. The close is called first in
   the condition, so it happens after a short write as well. */
static int write_file(const char* path, const uint8_t* data, uint64_t len) {
  FILE* f = fopen(path, "wb");
  if (!f) return 1;
  size_t n = fwrite(data, 1, (size_t)len, f);
  return fclose(f) != 0 || n != (size_t)len;
}

/* Reads at most 1 << 20 bytes, 1048576, into a buffer the caller frees. len is left unset when the
   file cannot be opened, so the caller has to test the pointer before using it. */
static uint8_t* read_file(const char* path, uint64_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  uint8_t* data = malloc(1 << 20);
  *len = data ? fread(data, 1, 1 << 20, f) : 0;
  fclose(f);
  return data;
}

/* Needs a bundle with both models; if either is missing, its getter fails and nothing is printed.
   Both bundle modes print through here, so their output can be compared directly. */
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
  /* rc gathers the answers with a bitwise or, so it is 0 only if every call above answered 0. Its
     value is no single error code and is only good for this test. */
  if (rc != 0 || orv_orvdb_snapshot(db, &bundle, &len) != 0 || write_file(path, bundle, len) != 0) return 1;
  orv_orvdb_free_bundle(bundle, len);
  orv_tasks_adapter_free(t);
  orv_memories_adapter_free(m);
  /* The adapters used for writing are already freed. The bundle is still open and hands out new
     ones for the printing. */
  rc = print_db_lists(db);
  orv_orvdb_close(db);
  return rc;
}

/* Needs the same origin as the run that wrote the file only as configuration; the lists themselves
   come from the bundle, as the manager is new and in memory. */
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
  /* n receives the full size of the subtree, even when fewer ids were copied, so the array must
     have room for the whole tree. The one written here has four ids. */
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
  /* The snapshot holds the state as folded so far, so the wait for the last event has to come
     before it. */
  rc |= orv_workflow_wait_for_seq(w, seq, 0);
  uint8_t buf[4096];
  uint64_t len = 0, last = 0;
  int32_t has_last = 0;
  /* len is the full length of the state, also when the buffer is shorter, so buf has to be large
     enough for write_file to take len bytes from it. */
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
  /* The file holds the state bytes without the last sequence number, so the open is told that
     there is no resume point. The manager is new and its log empty, so all that is printed comes
     from the file. */
  if (!state || orv_workflow_open_from_snapshot(redex, origin, 0, state, len, 0, 0, &w) != 0) return 1;
  free(state);
  int rc = workflow_dump(w);
  orv_workflow_adapter_free(w);
  return rc;
}

/* Returns 2 for a wrong command line, apart from the 1 of a failed run. The origin is read with
   base 0, so 42 and 0x2a name the same one. */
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
