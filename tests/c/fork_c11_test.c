/* A bus handle used in a child after fork(), from strict C11: the bus's
 * threads exist only in the parent, so every bus function given the
 * parent's handle answers -12 at once (nothing spins, nothing claims an
 * event was taken), the child can make and use a bus of its own, and the
 * parent's bus is untouched. */
#include <orv/orv.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"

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

int main(void) {
  OrvBusHandle* bus = orv_init(kConfig);
  CHECK(bus != NULL, "orv_init");
  if (bus == NULL) return 1;
  CHECK(orv_ingest(bus, "{\"n\":0}", 7) == 0, "ingest before fork");

  fflush(NULL);
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    /* A call that spins or waits for the parent's threads ends here. */
    alarm(20);
    use_parents_bus(bus);
    use_own_bus();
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

  if (failed) {
    fprintf(stderr, "%d checks failed\n", failed);
    return 1;
  }
  printf("fork: every bus function refuses the parent's handle in the child\n");
  return 0;
}
