/* Compiled as strict C11: the public header must not need C++. */
#include <orv/orv.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The records a host lays out itself must match the library's on every
 * compiler: fields in the documented order with natural alignment. */
#if SIZE_MAX == UINT64_MAX
_Static_assert(sizeof(PollResultEvent) == 48, "PollResultEvent is 48 bytes");
_Static_assert(offsetof(PollResultEvent, id_len) == 8, "PollResultEvent.id_len");
_Static_assert(offsetof(PollResultEvent, payload) == 16, "PollResultEvent.payload");
_Static_assert(offsetof(PollResultEvent, payload_len) == 24, "PollResultEvent.payload_len");
_Static_assert(offsetof(PollResultEvent, insertion_ts) == 32, "PollResultEvent.insertion_ts");
_Static_assert(offsetof(PollResultEvent, shard_id) == 40, "PollResultEvent.shard_id");
_Static_assert(sizeof(PollResult) == 32, "PollResult is 32 bytes");
_Static_assert(offsetof(PollResult, count) == 8, "PollResult.count");
_Static_assert(offsetof(PollResult, next_id) == 16, "PollResult.next_id");
_Static_assert(offsetof(PollResult, has_more) == 24, "PollResult.has_more");
#endif
_Static_assert(offsetof(IngestResult, timestamp) == 8, "IngestResult.timestamp");
_Static_assert(sizeof(IngestResult) == 16, "IngestResult is 16 bytes");
_Static_assert(offsetof(Stats, events_dropped) == 8, "Stats.events_dropped");
_Static_assert(offsetof(Stats, batches_dispatched) == 16, "Stats.batches_dispatched");
_Static_assert(sizeof(Stats) == 24, "Stats is 24 bytes");

int main(void) {
  const char* v = orv_version();
  if (v == NULL || strcmp(v, "0.37.1") != 0) {
    fprintf(stderr, "orv_version returned %s\n", v ? v : "(null)");
    return 1;
  }
  if (orv_version() != v) {
    fprintf(stderr, "orv_version returned a different pointer on the second call\n");
    return 1;
  }
  puts("1 passed, 0 failed");
  return 0;
}
