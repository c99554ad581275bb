/* One side of an encrypted UDP pair, as its own process, driven over its
 * standard input (the restart tests kill and restart such processes):
 *
 *   p2p_peer_c11 '<orv_init document>'
 *
 * prints "up" once orv_init returned (a responder: once its initiator's
 * handshake is done), or "failed" and exits 1. Then, until "quit", it polls
 * continuously, printing "got <payload> <payload> ..." per page, and obeys
 * these lines on its input:
 *   send <from> <count>  ingests the events "<from>" .. "<from+count-1>",
 *                        flushes, prints "sent <from> <count> <accepted> <flush status>"
 *   stats                prints "stats <events_ingested> <events_dropped>"
 *   quit                 shuts the bus down, prints "bye <status>" */
#include <orv/orv.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kPage = 500, kMaxBatch = 100000 };

static OrvBusHandle* bus;
static char cursor[256];

static void poll_once(void) {
  PollResult res;
  memset(&res, 0, sizeof res);
  if (orv_poll_ex(bus, kPage, cursor[0] ? cursor : NULL, &res) != 0) return;
  if (res.count > 0) {
    fputs("got", stdout);
    for (size_t i = 0; i < res.count; ++i) printf(" %.*s", (int)res.events[i].payload_len, (const char*)res.events[i].payload);
    fputc('\n', stdout);
    fflush(stdout);
  }
  if (res.next_id != NULL) snprintf(cursor, sizeof cursor, "%s", res.next_id);
  orv_free_poll_result(&res);
}

static void send_events(long from, long count) {
  static char texts[kMaxBatch][24];
  static const uint8_t* payloads[kMaxBatch];
  static ptrdiff_t lens[kMaxBatch];
  if (count < 0 || count > kMaxBatch) count = 0;
  for (long i = 0; i < count; ++i) {
    lens[i] = snprintf(texts[i], sizeof texts[i], "%ld", from + i);
    payloads[i] = (const uint8_t*)texts[i];
  }
  const int32_t accepted = orv_ingest_raw_batch(bus, payloads, lens, (size_t)count);
  const int32_t flushed = orv_flush(bus);
  printf("sent %ld %ld %d %d\n", from, count, accepted, flushed);
  fflush(stdout);
}

/* Obeys one input line; 0 once told to quit (or the input ended). */
static int obey(const char* line) {
  long from = 0, count = 0;
  if (sscanf(line, "send %ld %ld", &from, &count) == 2) {
    send_events(from, count);
  } else if (strncmp(line, "stats", 5) == 0) {
    Stats s;
    if (orv_stats_ex(bus, &s) == 0) printf("stats %llu %llu\n", (unsigned long long)s.events_ingested,
                                           (unsigned long long)s.events_dropped);
    fflush(stdout);
  } else if (strncmp(line, "quit", 4) == 0) {
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bus = orv_init(argv[1]);
  if (bus == NULL) {
    puts("failed");
    return 1;
  }
  puts("up");
  fflush(stdout);
  char line[256];
  size_t used = 0;
  for (int running = 1; running;) {
    struct pollfd in = {STDIN_FILENO, POLLIN, 0};
    if (poll(&in, 1, 2) > 0) {
      const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (n <= 0) break;
      used += (size_t)n;
      line[used] = '\0';
      char* end;
      while (running && (end = strchr(line, '\n')) != NULL) {
        *end = '\0';
        running = obey(line);
        used -= (size_t)(end + 1 - line);
        memmove(line, end + 1, used + 1);
      }
      if (used == sizeof line - 1) used = 0; /* a line too long for any command */
    }
    poll_once();
  }
  printf("bye %d\n", orv_shutdown(bus));
  return 0;
}
