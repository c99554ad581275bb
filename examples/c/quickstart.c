/* Quickstart: a bus stored in Redis Streams, from C.
 *
 * Ingests 100,000 small JSON events, flushes them to Redis, polls every one
 * back with a cursor, and prints both rates.
 *
 *   quickstart [redis_url]      (or set ORV_REDIS_URL; e.g. redis://127.0.0.1:6379/)
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kEvents = 100000, kPageSize = 10000 };

static double now_seconds(void) {
  struct timespec ts;
  timespec_get(&ts, TIME_UTC);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_briefly(void) {
  struct timespec ts = {0, 100 * 1000};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : getenv("ORV_REDIS_URL");
  if (url == NULL || url[0] == '\0') {
    fprintf(stderr, "usage: %s redis://host:port/   (or set ORV_REDIS_URL)\n", argv[0]);
    return 2;
  }

  /* A stream prefix of its own per run; producers are told when a ring is
   * full (instead of losing the oldest event) so every event gets in. */
  char config[512];
  snprintf(config, sizeof config,
           "{\"num_shards\":4,\"backpressure_mode\":\"fail_producer\","
           "\"redis\":{\"url\":\"%s\",\"prefix\":\"quickstart-%ld\"}}",
           url, (long)time(NULL));
  OrvBusHandle* bus = orv_init(config);
  if (bus == NULL) {
    fprintf(stderr, "orv_init failed: is a Redis server listening at %s?\n", url);
    return 1;
  }
  printf("orv %s: bus with %u shards stored in Redis at %s\n", orv_version(), (unsigned)orv_num_shards(bus), url);

  double start = now_seconds();
  char event[64];
  for (int i = 0; i < kEvents; ++i) {
    int len = snprintf(event, sizeof event, "{\"n\":%d,\"kind\":\"quickstart\"}", i);
    int32_t st;
    /* -5: the shard's ring is full; wait for the batch workers to catch up. */
    while ((st = orv_ingest_raw(bus, (const uint8_t*)event, len)) == -5) pause_briefly();
    if (st != 0) {
      fprintf(stderr, "orv_ingest_raw failed: %d\n", (int)st);
      orv_shutdown(bus);
      return 1;
    }
  }
  double ingest_secs = now_seconds() - start;
  if (orv_flush(bus) != 0) fprintf(stderr, "orv_flush reported a failure\n");
  double stored_secs = now_seconds() - start;
  printf("ingested %d events in %.3f s: %.0f events/s (%.0f events/s including the flush to Redis)\n", kEvents,
         ingest_secs, kEvents / ingest_secs, kEvents / stored_secs);

  /* Read everything back, a page at a time, following the cursor. */
  start = now_seconds();
  size_t received = 0;
  char* cursor = NULL;
  int idle_polls = 0;
  while (received < kEvents && idle_polls < 200) {
    PollResult page;
    memset(&page, 0, sizeof page);
    int32_t st = orv_poll_ex(bus, kPageSize, cursor, &page);
    if (st != 0) {
      fprintf(stderr, "orv_poll_ex failed: %d\n", (int)st);
      break;
    }
    size_t got = page.count;
    received += got;
    idle_polls = got == 0 ? idle_polls + 1 : 0;
    if (page.next_id != NULL) {
      free(cursor);
      cursor = malloc(strlen(page.next_id) + 1);
      if (cursor == NULL) abort();
      strcpy(cursor, page.next_id);
    }
    orv_free_poll_result(&page);
    if (got == 0) pause_briefly();
  }
  free(cursor);
  double poll_secs = now_seconds() - start;
  printf("polled back %zu events in %.3f s: %.0f events/s\n", received, poll_secs, (double)received / poll_secs);

  char stats[256];
  if (orv_stats(bus, stats, sizeof stats) > 0) printf("stats: %s\n", stats);
  int32_t st = orv_shutdown(bus);
  if (st != 0) fprintf(stderr, "orv_shutdown failed: %d\n", (int)st);
  return received == kEvents && st == 0 ? 0 : 1;
}
