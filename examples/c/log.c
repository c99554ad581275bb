/* The event log (Redex): a persistent channel in a temporary directory,
 * appended to, closed, opened again by a new manager as a restarted program
 * would, read back, and followed live with a tail.
 *
 *   log         (no arguments; exits 0 when every step worked) */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "example_support.h"

static const char* kChannel = "example/orders";
static const char* kPersistent = "{\"persistent\":true,\"fsync_every_n\":1}";

static OrvRedexFileHandle* open_channel(OrvRedexHandle* redex) {
  OrvRedexFileHandle* file = NULL;
  int32_t rc = orv_redex_open_file(redex, kChannel, kPersistent, &file);
  if (rc != 0) fail("orv_redex_open_file", rc);
  return file;
}

static void* append_later(void* arg) {
  uint64_t seq = 0;
  orv_redex_file_append((OrvRedexFileHandle*)arg, (const uint8_t*)"order 4", 7, &seq);
  return NULL;
}

int main(void) {
  char dir[] = "/tmp/orv-example-log.XXXXXX";
  if (mkdtemp(dir) == NULL) fail("mkdtemp", -1);

  /* First run: a manager over the directory; "persistent" puts the channel
   * in files under it (a manager without a directory keeps memory only). */
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvRedexFileHandle* file = open_channel(redex);
  const char* orders[] = {"order 1", "order 2", "order 3"};
  for (int i = 0; i < 3; ++i) {
    uint64_t seq = 0;
    int32_t rc = orv_redex_file_append(file, (const uint8_t*)orders[i], (ptrdiff_t)strlen(orders[i]), &seq);
    if (rc != 0) fail("orv_redex_file_append", rc);
    printf("appended \"%s\" as seq %" PRIu64 "\n", orders[i], seq);
  }
  /* Only one manager at a time, in any process, may hold a persistent
   * channel: close lets it go (and flushes it); free releases the handles. */
  int32_t rc = orv_redex_file_close(file);
  if (rc != 0) fail("orv_redex_file_close", rc);
  orv_redex_file_free(file);
  orv_redex_free(redex);

  /* Second run: the channel comes back from its files, sequence numbers
   * and all. */
  redex = orv_redex_new(dir);
  file = open_channel(redex);
  if (orv_redex_file_len(file) != 3) fail("the reopened channel does not hold 3 events", -1);
  char* json = NULL;
  size_t len = 0;
  rc = orv_redex_file_read_range(file, 0, UINT64_MAX, &json, &len);
  if (rc != 0) fail("orv_redex_file_read_range", rc);
  printf("after reopening: %s\n", json); /* payloads are hex: 6f72646572 is "order" */
  orv_free_string(json);

  /* A tail hands out the retained events from a position on, then every
   * append as it happens. It buffers 1024 events: one that starts further
   * back, or whose reader falls that far behind, ends with -103 (read old
   * events with orv_redex_file_read_range instead). */
  OrvRedexTailHandle* tail = NULL;
  rc = orv_redex_file_tail(file, 2, &tail);
  if (rc != 0) fail("orv_redex_file_tail", rc);
  pthread_t writer;
  pthread_create(&writer, NULL, append_later, file);
  for (uint64_t want = 2; want <= 3; ++want) {
    rc = orv_redex_tail_next(tail, 5000, &json, &len); /* 0 event, 1 timed out, 2 channel closed */
    if (rc != 0) fail("orv_redex_tail_next", rc);
    char expect[32];
    snprintf(expect, sizeof expect, "{\"seq\":%" PRIu64 ",", want);
    printf("tail: %s\n", json);
    const int in_order = strncmp(json, expect, strlen(expect)) == 0;
    orv_free_string(json);
    if (!in_order) fail("the tail skipped an event", -1);
  }
  pthread_join(writer, NULL);

  /* Closing the channel ends its tails once their buffered events are out. */
  orv_redex_file_close(file);
  if (orv_redex_tail_next(tail, 1000, &json, &len) != 2) fail("the tail did not end with the channel", -1);
  orv_redex_tail_free(tail);
  orv_redex_file_free(file);
  orv_redex_free(redex);

  remove_temp_dir(dir);
  printf("log example: ok\n");
  return 0;
}
