/* The event log through the C interface, compiled as strict C11.
 *
 *   orv_c11_redex selftest
 *       appends, reads, tails and frees, checking every answer.
 *   orv_c11_redex write <dir> <channel> <count>
 *       appends <count> events to a persistent channel (payloads derived from
 *       their seqs, continuing after the events already there), closes it and
 *       prints "ok <first> <next>".
 *   orv_c11_redex dump <dir> <channel>
 *       prints the channel's events as the JSON array of a range read.
 *   orv_c11_redex stats <dir> <channel>
 *       opens the channel, prints its stats document (what the open found
 *       lost) on one line and its events as a range read on the next, then
 *       appends the payload "from c" and prints "appended <seq>".
 *   orv_c11_redex crash <dir> <channel> <policy> <at_least>
 *       checks that the channel holds a gap-free run of seqs from 0, at least
 *       <at_least> of them, each with its derived payload, and prints
 *       "ok <count>"; then appends until killed, printing each seq the log
 *       acknowledged. <policy>: never, every1, every16 or interval.
 *
 * A payload is derived from its seq (see payload_of), so any process can
 * tell a torn or misplaced event from a good one. */
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int failed = 0;

#define CHECK(cond, ...)                              \
  do {                                                \
    if (!(cond)) {                                    \
      ++failed;                                       \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                   \
      fputc('\n', stderr);                            \
    }                                                 \
  } while (0)

/* The payload of `seq`: mostly small, one in 32 up to 64 KiB. */
static size_t payload_of(uint64_t seq, uint8_t* out) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  size_t size = (x % 32 == 0) ? (size_t)(x % 65537) : (size_t)(x % 257);
  for (size_t j = 0; j < size; ++j) out[j] = (uint8_t)(((seq + j) * 7 + 13) & 0xff);
  return size;
}

static const char* policy_config(const char* policy) {
  if (strcmp(policy, "every1") == 0) return "{\"persistent\":true,\"fsync_every_n\":1}";
  if (strcmp(policy, "every16") == 0) return "{\"persistent\":true,\"fsync_every_n\":16}";
  if (strcmp(policy, "interval") == 0) return "{\"persistent\":true,\"fsync_interval_ms\":5}";
  return "{\"persistent\":true}";
}

/* Walks a range read's JSON and checks that it holds seqs 0..n-1 with their
 * derived payloads; the count, or -1 (with the reason on stderr). */
static long check_events(const char* json, uint8_t* scratch) {
  static const char hex[] = "0123456789abcdef";
  long n = 0;
  const char* p = json;
  while ((p = strstr(p, "{\"seq\":")) != NULL) {
    p += strlen("{\"seq\":");
    uint64_t seq = strtoull(p, NULL, 10);
    if (seq != (uint64_t)n) {
      fprintf(stderr, "seq %llu where %ld was due\n", (unsigned long long)seq, n);
      return -1;
    }
    const char* h = strstr(p, "\"payload_hex\":\"");
    if (h == NULL) return -1;
    h += strlen("\"payload_hex\":\"");
    size_t size = payload_of(seq, scratch);
    for (size_t j = 0; j < size; ++j) {
      if (h[2 * j] != hex[scratch[j] >> 4] || h[2 * j + 1] != hex[scratch[j] & 15]) {
        fprintf(stderr, "seq %llu: payload differs at byte %zu\n", (unsigned long long)seq, j);
        return -1;
      }
    }
    if (h[2 * size] != '"') {
      fprintf(stderr, "seq %llu: payload longer than %zu bytes\n", (unsigned long long)seq, size);
      return -1;
    }
    p = h + 2 * size;
    ++n;
  }
  return n;
}

static OrvRedexFileHandle* open_channel(OrvRedexHandle* redex, const char* channel, const char* config) {
  OrvRedexFileHandle* f = NULL;
  int32_t rc = orv_redex_open_file(redex, channel, config, &f);
  if (rc != 0) {
    fprintf(stderr, "open %s: %d\n", channel, rc);
    exit(2);
  }
  return f;
}

static int run_write(const char* dir, const char* channel, long count) {
  static uint8_t buf[65537];
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvRedexFileHandle* f = open_channel(redex, channel, "{\"persistent\":true}");
  uint64_t first = orv_redex_file_len(f), seq = first;
  for (long i = 0; i < count; ++i) {
    size_t size = payload_of(first + (uint64_t)i, buf);
    if (orv_redex_file_append(f, buf, (ptrdiff_t)size, &seq) != 0 || seq != first + (uint64_t)i) return 3;
  }
  if (orv_redex_file_close(f) != 0) return 4;
  printf("ok %llu %llu\n", (unsigned long long)first, (unsigned long long)(first + (uint64_t)count));
  orv_redex_file_free(f);
  orv_redex_free(redex);
  return 0;
}

static int run_dump(const char* dir, const char* channel) {
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvRedexFileHandle* f = open_channel(redex, channel, "{\"persistent\":true}");
  char* json = NULL;
  size_t len = 0;
  if (orv_redex_file_read_range(f, 0, UINT64_MAX, &json, &len) != 0) return 3;
  fwrite(json, 1, len, stdout);
  orv_free_string(json);
  orv_redex_file_free(f);
  orv_redex_free(redex);
  return 0;
}

static int run_stats(const char* dir, const char* channel) {
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvRedexFileHandle* f = open_channel(redex, channel, "{\"persistent\":true}");
  char* json = NULL;
  size_t len = 0;
  if (orv_redex_file_stats(f, &json, &len) != 0) return 3;
  fwrite(json, 1, len, stdout);
  fputc('\n', stdout);
  orv_free_string(json);
  if (orv_redex_file_read_range(f, 0, UINT64_MAX, &json, &len) != 0) return 3;
  fwrite(json, 1, len, stdout);
  fputc('\n', stdout);
  orv_free_string(json);
  uint64_t seq = 0;
  if (orv_redex_file_append(f, (const uint8_t*)"from c", 6, &seq) != 0) return 4;
  printf("appended %llu\n", (unsigned long long)seq);
  if (orv_redex_file_close(f) != 0) return 5;
  orv_redex_file_free(f);
  orv_redex_free(redex);
  return 0;
}

static int run_crash(const char* dir, const char* channel, const char* policy, long at_least) {
  static uint8_t buf[65537];
  OrvRedexHandle* redex = orv_redex_new(dir);
  OrvRedexFileHandle* f = open_channel(redex, channel, policy_config(policy));
  char* json = NULL;
  size_t len = 0;
  if (orv_redex_file_read_range(f, 0, UINT64_MAX, &json, &len) != 0) return 3;
  long count = check_events(json, buf);
  orv_free_string(json);
  if (count < 0 || (uint64_t)count != orv_redex_file_len(f)) return 4;
  if (count < at_least) {
    fprintf(stderr, "%ld events, %ld acknowledged\n", count, at_least);
    return 5;
  }
  printf("ok %ld\n", count);
  fflush(stdout);
  for (uint64_t next = (uint64_t)count; next < (uint64_t)count + 100000; ++next) {
    size_t size = payload_of(next, buf);
    uint64_t seq = 0;
    if (orv_redex_file_append(f, buf, (ptrdiff_t)size, &seq) != 0 || seq != next) return 6;
    printf("%llu\n", (unsigned long long)seq);
    fflush(stdout);
    /* Paced, so a round's kill lands among a few dozen appends. */
    struct timespec pause = {0, 100000};
    nanosleep(&pause, NULL);
  }
  return 0;
}

/* Takes a handed-out text, compares it and releases it. */
static void expect_text(char* text, size_t len, const char* want) {
  CHECK(text != NULL && len == strlen(want) && strcmp(text, want) == 0, "got %s, want %s", text ? text : "NULL",
        want);
  orv_free_string(text);
}

static int run_selftest(void) {
  OrvRedexHandle* redex = orv_redex_new(NULL);
  OrvRedexFileHandle* f = NULL;
  CHECK(orv_redex_open_file(redex, "c11/self", NULL, &f) == 0, "open");
  uint64_t seq = 99;
  CHECK(orv_redex_file_append(f, (const uint8_t*)"hello", 5, &seq) == 0 && seq == 0, "append");
  char* json = NULL;
  size_t len = 0;
  CHECK(orv_redex_file_read_range(f, 0, 10, &json, &len) == 0, "read");
  expect_text(json, len, "[{\"seq\":0,\"payload_hex\":\"68656c6c6f\",\"checksum\":207805693,\"is_inline\":false}]");
  CHECK(orv_redex_file_stats(f, &json, &len) == 0, "stats");
  expect_text(json, len, "{\"lost_at_open\":0,\"lost\":[],\"set_aside\":[],\"ignored\":[]}");
  CHECK(orv_redex_file_stats(f, NULL, &len) == -1, "stats without out");
  OrvRedexTailHandle* t = NULL;
  CHECK(orv_redex_file_tail(f, 0, &t) == 0, "tail");
  CHECK(orv_redex_tail_next(t, 1, &json, &len) == 0, "backfill");
  expect_text(json, len, "{\"seq\":0,\"payload_hex\":\"68656c6c6f\",\"checksum\":207805693,\"is_inline\":false}");
  CHECK(orv_redex_tail_next(t, 1, &json, &len) == 1 && json == NULL && len == 0, "timed out");
  CHECK(orv_redex_file_append(f, (const uint8_t*)"", 0, &seq) == 0 && seq == 1, "empty append");
  CHECK(orv_redex_file_close(f) == 0, "close");
  CHECK(orv_redex_tail_next(t, 0, &json, &len) == 0, "buffered");
  expect_text(json, len, "{\"seq\":1,\"payload_hex\":\"\",\"checksum\":148083906,\"is_inline\":false}");
  CHECK(orv_redex_tail_next(t, 0, &json, &len) == 2, "ended");
  CHECK(orv_redex_tail_next(t, 0, &json, &len) == 2, "still ended");
  CHECK(orv_redex_file_append(f, (const uint8_t*)"x", 1, &seq) == -103, "append after close");
  orv_redex_tail_free(t);
  orv_redex_tail_free(t);
  CHECK(orv_redex_tail_next(t, 0, &json, &len) == -8, "freed tail");
  orv_redex_file_free(f);
  CHECK(orv_redex_file_len(f) == 0, "freed file");
  CHECK(orv_redex_file_stats(f, &json, &len) == -8 && json == NULL, "stats of a freed file");
  orv_redex_free(redex);
  CHECK(orv_redex_open_file(redex, "c11/self", NULL, &f) == -8 && f == NULL, "freed manager");
  if (failed) fprintf(stderr, "%d checks failed\n", failed);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "selftest") == 0) return run_selftest();
  if (argc == 5 && strcmp(argv[1], "write") == 0) return run_write(argv[2], argv[3], atol(argv[4]));
  if (argc == 4 && strcmp(argv[1], "dump") == 0) return run_dump(argv[2], argv[3]);
  if (argc == 4 && strcmp(argv[1], "stats") == 0) return run_stats(argv[2], argv[3]);
  if (argc == 6 && strcmp(argv[1], "crash") == 0) return run_crash(argv[2], argv[3], argv[4], atol(argv[5]));
  fprintf(stderr, "usage: orv_c11_redex selftest | write DIR CHANNEL COUNT | dump DIR CHANNEL | "
                  "stats DIR CHANNEL | crash DIR CHANNEL POLICY AT_LEAST\n");
  return 2;
}
