/* Two buses joined by the encrypted UDP peer adapter, from strict C11: keys
 * from orv_generate_keypair, bus B (responder) and bus A (initiator) built by
 * orv_init from "orv" documents on 127.0.0.1, A ingests 100,000 events and
 * shuts down, and B polls every one of them back exactly once through
 * cursors. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <orv/orv.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

enum { kEvents = 100000, kChunk = 2000, kPage = 500 };

/* Copies the 64 hex digits after `"key":"` in a keypair text. */
static int hex_of(const char* text, const char* key, char out[65]) {
  char pattern[32];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char* p = strstr(text, pattern);
  if (p == NULL) return 0;
  p += strlen(pattern);
  if (strlen(p) < 64) return 0;
  memcpy(out, p, 64);
  out[64] = '\0';
  return 1;
}

/* A loopback UDP port that was free a moment ago. */
static unsigned free_port(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

/* Whether 127.0.0.1:port is bound for UDP, read from the kernel's table so
 * that asking does not take the port. */
static int port_bound(unsigned port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X ", port);
  FILE* f = fopen("/proc/net/udp", "r");
  if (f == NULL) return 0;
  char line[512];
  int found = 0;
  while (!found && fgets(line, sizeof line, f) != NULL) found = strstr(line, want) != NULL;
  fclose(f);
  return found;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

struct Responder {
  const char* doc;
  OrvBusHandle* bus;
};

/* The responder's orv_init returns once the initiator's handshake is done. */
static void* start_responder(void* arg) {
  struct Responder* r = arg;
  r->bus = orv_init(r->doc);
  return NULL;
}

int main(void) {
  char* psk_text = orv_generate_keypair(); /* its secret key: 32 random bytes */
  char* kp_text = orv_generate_keypair();
  char psk[65], pub[65], sec[65];
  CHECK(psk_text != NULL && kp_text != NULL, "orv_generate_keypair gave NULL");
  if (psk_text == NULL || kp_text == NULL) return 1;
  CHECK(hex_of(psk_text, "secret_key", psk) && hex_of(kp_text, "public_key", pub) &&
            hex_of(kp_text, "secret_key", sec),
        "keypair text without its keys");
  memset(psk_text, 0, strlen(psk_text));
  memset(kp_text, 0, strlen(kp_text));
  orv_free_string(psk_text);
  orv_free_string(kp_text);
  if (failed) return 1;

  const unsigned port = free_port();
  CHECK(port != 0, "no free port");
  if (port == 0) return 1;

  char responder_doc[768], initiator_doc[768];
  snprintf(responder_doc, sizeof responder_doc,
           "{\"num_shards\":2,\"orv\":{\"bind_addr\":\"127.0.0.1:%u\",\"peer_addr\":\"127.0.0.1:9\","
           "\"psk\":\"%s\",\"role\":\"responder\",\"secret_key\":\"%s\",\"public_key\":\"%s\","
           "\"heartbeat_interval_ms\":100,\"session_timeout_ms\":5000}}",
           port, psk, sec, pub);
  snprintf(initiator_doc, sizeof initiator_doc,
           "{\"num_shards\":4,\"orv\":{\"bind_addr\":\"127.0.0.1:0\",\"peer_addr\":\"127.0.0.1:%u\","
           "\"psk\":\"%s\",\"role\":\"initiator\",\"peer_public_key\":\"%s\","
           "\"heartbeat_interval_ms\":100,\"session_timeout_ms\":5000}}",
           port, psk, pub);
  memset(sec, 0, sizeof sec);

  struct Responder r = {responder_doc, NULL};
  pthread_t thread;
  if (pthread_create(&thread, NULL, start_responder, &r) != 0) return 1;
  for (int i = 0; i < 10000 && !port_bound(port); ++i) pause_ms(2);
  OrvBusHandle* a = orv_init(initiator_doc);
  pthread_join(thread, NULL);
  memset(responder_doc, 0, sizeof responder_doc);
  OrvBusHandle* b = r.bus;
  CHECK(a != NULL, "initiator orv_init failed");
  CHECK(b != NULL, "responder orv_init failed");
  if (a == NULL || b == NULL) {
    if (a != NULL) orv_shutdown(a);
    if (b != NULL) orv_shutdown(b);
    return 1;
  }

  /* A: ingest in chunks, each flushed, then shut down. */
  static char texts[kChunk][16];
  const uint8_t* ptrs[kChunk];
  ptrdiff_t lens[kChunk];
  for (int base = 0; base < kEvents; base += kChunk) {
    for (int i = 0; i < kChunk; ++i) {
      lens[i] = snprintf(texts[i], sizeof texts[i], "%d", base + i);
      ptrs[i] = (const uint8_t*)texts[i];
    }
    int32_t n = orv_ingest_raw_batch(a, ptrs, lens, kChunk);
    CHECK(n == kChunk, "ingest accepted %d of %d", n, kChunk);
    CHECK(orv_flush(a) == 0, "flush of A failed");
  }
  CHECK(orv_shutdown(a) == 0, "shutdown of A failed");

  /* B: poll through cursors until every event came, or nothing more comes. */
  unsigned char* seen = calloc(kEvents, 1);
  if (seen == NULL) return 1;
  char cursor[256] = "";
  long got = 0, foreign = 0, repeated = 0;
  for (int idle = 0; got < kEvents && idle < 30000;) {
    PollResult res;
    memset(&res, 0, sizeof res);
    int32_t st = orv_poll_ex(b, kPage, cursor[0] ? cursor : NULL, &res);
    CHECK(st == 0, "orv_poll_ex gave %d", st);
    if (st != 0) break;
    for (size_t i = 0; i < res.count; ++i) {
      char text[16];
      size_t len = res.events[i].payload_len;
      long n = -1;
      if (len > 0 && len < sizeof text) {
        memcpy(text, res.events[i].payload, len);
        text[len] = '\0';
        char* end = NULL;
        n = strtol(text, &end, 10);
        if (*end != '\0') n = -1;
      }
      if (n < 0 || n >= kEvents) {
        ++foreign;
      } else if (seen[n]++) {
        ++repeated;
      }
      ++got;
    }
    if (res.next_id != NULL) snprintf(cursor, sizeof cursor, "%s", res.next_id);
    const int more = res.has_more != 0;
    const size_t count = res.count;
    orv_free_poll_result(&res);
    if (count == 0 && !more) {
      ++idle;
      pause_ms(2);
    }
  }
  long missing = 0;
  for (long i = 0; i < kEvents; ++i) missing += seen[i] == 0;
  CHECK(got == kEvents, "polled %ld events, want %d", got, kEvents);
  CHECK(missing == 0 && repeated == 0 && foreign == 0, "missing %ld, repeated %ld, foreign %ld", missing, repeated,
        foreign);

  /* Nothing is offered again after the last cursor. */
  PollResult again;
  memset(&again, 0, sizeof again);
  CHECK(orv_poll_ex(b, kPage, cursor, &again) == 0 && again.count == 0 && again.has_more == 0,
        "events offered again after the last cursor");
  orv_free_poll_result(&again);
  free(seen);
  CHECK(orv_shutdown(b) == 0, "shutdown of B failed");

  if (failed) {
    fprintf(stderr, "%d checks failed\n", failed);
    return 1;
  }
  printf("p2p: %d events polled exactly once\n", kEvents);
  return 0;
}
