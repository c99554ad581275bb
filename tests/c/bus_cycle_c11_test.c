/* The whole life of a bus through the C interface, compiled as strict C11:
 * init from a JSON document, ingest raw and JSON events in every form,
 * flush, poll page by page (JSON answers with a filter, then PollResult
 * records) until every event is back, read the counters, shut down, and free
 * everything handed out.
 *
 * Usage: orv_c11_bus_cycle [redis_url]. With a URL (or ORV_REDIS_URL) the bus
 * stores its events in Redis Streams and every event must come back; without
 * one it uses the default adapter, which keeps nothing, so polls come back
 * empty. */
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"

enum { kPerForm = 40 };

/* Counts the occurrences of `needle` in `text`. */
static size_t count_of(const char* text, const char* needle) {
  size_t n = 0;
  const char* p = text;
  while ((p = strstr(p, needle)) != NULL) {
    ++n;
    p += strlen(needle);
  }
  return n;
}

/* Copies the string value of "next_id" out of a poll answer; "" for null. */
static void next_id_of(const char* answer, char* out, size_t cap) {
  const char* p = strstr(answer, "\"next_id\":");
  out[0] = '\0';
  if (p == NULL) return;
  p += strlen("\"next_id\":");
  if (*p != '"') return;
  ++p;
  size_t i = 0;
  while (p[i] != '"' && p[i] != '\0' && i + 1 < cap) {
    out[i] = p[i];
    ++i;
  }
  out[i] = '\0';
}

static int has_more(const char* answer) { return strstr(answer, "\"has_more\":true") != NULL; }

int main(int argc, char** argv) {
  const char* url = argc > 1 ? argv[1] : getenv("ORV_REDIS_URL");
  int stored = url != NULL && url[0] != '\0';

  char config[512];
  if (stored) {
    /* A prefix of its own, so runs against one server do not meet. */
    snprintf(config, sizeof config,
             "{\"num_shards\":3,\"ring_buffer_capacity\":4096,\"backpressure_mode\":\"fail_producer\","
             "\"redis\":{\"url\":\"%s\",\"prefix\":\"c11-%ld-%ld\"}}",
             url, (long)time(NULL), (long)clock());
  } else {
    snprintf(config, sizeof config,
             "{\"num_shards\":3,\"ring_buffer_capacity\":4096,\"backpressure_mode\":\"fail_producer\"}");
  }
  OrvBusHandle* bus = orv_init(config);
  CHECK(bus != NULL, "orv_init failed for %s", config);
  if (bus == NULL) {
    printf("%d passed, %d failed\n", passed, failed);
    return 1;
  }
  CHECK(orv_num_shards(bus) == 3, "orv_num_shards = %u", (unsigned)orv_num_shards(bus));

  /* JSON events one by one and as one array; raw events one by one, with
   * their placement, and as one batch. Every event carries its form in
   * "kind" and a number in "i". */
  char event[128];
  for (int i = 0; i < kPerForm; ++i) {
    int n = snprintf(event, sizeof event, "{ \"i\" : %d, \"kind\" : \"json\" }", i);
    CHECK(orv_ingest(bus, event, n) == 0, "orv_ingest %d", i);
  }
  {
    char batch[kPerForm * 32 + 8];
    size_t len = 0;
    batch[len++] = '[';
    for (int i = 0; i < kPerForm; ++i) {
      len += (size_t)snprintf(batch + len, sizeof batch - len, "%s{\"kind\":\"array\",\"i\":%d}", i ? "," : "", i);
    }
    batch[len++] = ']';
    batch[len] = '\0';
    CHECK(orv_ingest_batch(bus, batch) == kPerForm, "orv_ingest_batch");
  }
  for (int i = 0; i < kPerForm; ++i) {
    int n = snprintf(event, sizeof event, "{\"kind\":\"raw\",\"i\":%d}", i);
    IngestResult placed = {0, 0};
    CHECK(orv_ingest_raw_ex(bus, (const uint8_t*)event, n, &placed) == 0, "orv_ingest_raw_ex %d", i);
    CHECK(placed.shard_id < 3 && placed.timestamp > 0, "placement %u %llu", (unsigned)placed.shard_id,
          (unsigned long long)placed.timestamp);
  }
  {
    static char texts[kPerForm][64];
    const uint8_t* payloads[kPerForm];
    ptrdiff_t lens[kPerForm];
    for (int i = 0; i < kPerForm; ++i) {
      lens[i] = snprintf(texts[i], sizeof texts[i], "plain text %d", i);
      payloads[i] = (const uint8_t*)texts[i];
    }
    CHECK(orv_ingest_raw_batch(bus, payloads, lens, kPerForm) == kPerForm, "orv_ingest_raw_batch");
  }
  const int total = 4 * kPerForm;
  CHECK(orv_ingest(bus, "{", 1) == -3, "bad JSON is refused");
  CHECK(orv_ingest_raw(bus, (const uint8_t*)"\xff", 1) == -2, "bad UTF-8 is refused");

  CHECK(orv_flush(bus) == 0, "orv_flush");

  /* JSON answers, a page of 7 at a time, filtered to the JSON events. Until
   * the adapter has them all (the flush grants the last batches only a short
   * grace), start over. */
  const int want_json = stored ? kPerForm : 0;
  int json_back = 0;
  for (int attempt = 0; attempt < 100 && json_back != want_json; ++attempt) {
    char cursor[1024] = "";
    char answer[4096];
    json_back = 0;
    for (int page = 0; page < 1000; ++page) {
      char request[1200];
      snprintf(request, sizeof request,
               "{\"limit\":7,\"filter\":{\"$eq\":{\"path\":\"kind\",\"value\":\"json\"}}%s%s%s}",
               cursor[0] ? ",\"cursor\":\"" : "", cursor, cursor[0] ? "\"" : "");
      int32_t len = orv_poll(bus, request, answer, sizeof answer);
      CHECK(len > 0 && (size_t)len == strlen(answer), "orv_poll returned %d", (int)len);
      if (len <= 0) break;
      json_back += (int)count_of(answer, "\"kind\":\"json\"");
      /* Stored compactly with sorted keys, whatever the input looked like. */
      if (stored && page == 0 && json_back > 0) {
        CHECK(strstr(answer, "{\"i\":") != NULL && strstr(answer, " ") == NULL, "compact form: %s", answer);
      }
      if (!has_more(answer)) break;
      next_id_of(answer, cursor, sizeof cursor);
    }
    if (json_back != want_json) {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  CHECK(json_back == want_json, "JSON events back: %d of %d", json_back, want_json);

  /* Every event as records, 25 at a time. */
  const int want_all = stored ? total : 0;
  int all_back = 0;
  for (int attempt = 0; attempt < 100 && all_back != want_all; ++attempt) {
    char* cursor = NULL;
    all_back = 0;
    for (int page = 0; page < 1000; ++page) {
      PollResult r;
      memset(&r, 0, sizeof r);
      int32_t st = orv_poll_ex(bus, 25, cursor, &r);
      CHECK(st == 0, "orv_poll_ex returned %d", (int)st);
      if (st != 0) break;
      for (size_t i = 0; i < r.count; ++i) {
        CHECK(r.events[i].id_len > 0 && r.events[i].shard_id < 3, "event record %zu", i);
      }
      all_back += (int)r.count;
      int more = r.has_more != 0;
      free(cursor);
      cursor = NULL;
      if (r.next_id != NULL) {
        cursor = malloc(strlen(r.next_id) + 1);
        strcpy(cursor, r.next_id);
      }
      orv_free_poll_result(&r);
      orv_free_poll_result(&r); /* a second call does nothing */
      if (!more) break;
    }
    free(cursor);
    if (all_back != want_all) {
      struct timespec pause = {0, 20 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  CHECK(all_back == want_all, "events back: %d of %d", all_back, want_all);

  char stats[256];
  int32_t slen = orv_stats(bus, stats, sizeof stats);
  CHECK(slen > 0, "orv_stats returned %d", (int)slen);
  char expect[64];
  snprintf(expect, sizeof expect, "\"events_ingested\":%d,", total);
  CHECK(slen > 0 && strstr(stats, expect) != NULL, "stats: %s", stats);
  Stats s;
  CHECK(orv_stats_ex(bus, &s) == 0 && s.events_ingested == (uint64_t)total, "orv_stats_ex");

  char* keys = orv_generate_keypair();
  CHECK(keys != NULL && strlen(keys) == 161, "orv_generate_keypair");
  orv_free_string(keys);
  uint64_t stream_id = 0;
  CHECK(orv_stream_id_from_label("", &stream_id) == 0 && stream_id == 0x2800538D394C2ull, "stream id");

  CHECK(orv_shutdown(bus) == 0, "orv_shutdown");
  CHECK(orv_shutdown(bus) == 0, "second orv_shutdown");
  CHECK(orv_ingest(bus, "1", 1) == -8, "ingest after shutdown");
  CHECK(orv_poll(bus, NULL, stats, sizeof stats) == -8, "poll after shutdown");

  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
