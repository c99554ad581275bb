/* Two mesh nodes in one process, on loopback: a session between them, a
 * reliable stream from one to the other, and a channel with one subscriber.
 *
 *   mesh        (no arguments; exits 0 when every step worked)
 *
 * The same calls work between processes or machines: only the node id,
 * public key and address have to travel to the other side, out of band. */
#define _POSIX_C_SOURCE 200809L
#include <inttypes.h>
#include <orv/orv.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "example_support.h"

int main(void) {
  /* See start_two_nodes in example_support.h: the same pre-shared key for
   * both, and the responder `a` accepts the initiator `b` before start(). */
  OrvMeshHandle *a = NULL, *b = NULL;
  char a_addr[32];
  start_two_nodes(&a, a_addr, &b);
  const uint64_t a_id = orv_mesh_node_id(a), b_id = orv_mesh_node_id(b);
  printf("node a %016" PRIx64 " at %s, node b %016" PRIx64 "\n", a_id, a_addr, b_id);

  /* -- A stream: an ordered flow of events from b to a. Both sides derive
   * the stream id from a label they agree on. */
  uint64_t stream_id = 0;
  orv_stream_id_from_label("example/greetings", &stream_id);
  /* The receiver opens its inbox first: events of a stream without an inbox
   * wait in the node's inbound shards for orv_mesh_recv_shard instead. */
  OrvMeshStreamInboxHandle* inbox = NULL;
  int32_t rc = orv_mesh_open_stream_inbox(a, stream_id, 64, &inbox);
  if (rc != 0) fail("orv_mesh_open_stream_inbox", rc);

  OrvMeshStreamHandle* stream = NULL;
  rc = orv_mesh_open_stream(b, a_id, stream_id, "{\"reliability\":\"reliable\"}", &stream);
  if (rc != 0) fail("orv_mesh_open_stream", rc);
  const char* words[] = {"one", "two", "three"};
  const uint8_t* events[3];
  ptrdiff_t lengths[3];
  for (int i = 0; i < 3; ++i) {
    events[i] = (const uint8_t*)words[i];
    lengths[i] = (ptrdiff_t)strlen(words[i]);
  }
  /* _blocking retries while the receiver's credit window is full; an event
   * may be at most orv_mesh_max_event_size() (8104) bytes. */
  rc = orv_mesh_send_blocking(stream, events, lengths, 3, b, NULL, NULL);
  if (rc != 0) fail("orv_mesh_send_blocking", rc);

  for (int i = 0; i < 3; ++i) {
    uint64_t from = 0;
    uint8_t* data = NULL;
    size_t len = 0;
    rc = orv_mesh_stream_inbox_recv(inbox, 5000, &from, &data, &len);
    if (rc != 1) fail("orv_mesh_stream_inbox_recv: no event within 5 s", rc);
    const int same = from == b_id && len == strlen(words[i]) && memcmp(data, words[i], len) == 0;
    printf("stream: a got \"%.*s\" from %016" PRIx64 "\n", (int)len, (const char*)data, from);
    orv_free_bytes(data, (ptrdiff_t)len);
    if (!same) fail("the stream delivered something else", -1);
  }
  orv_mesh_close_stream(stream); /* also releases the handle */
  orv_mesh_stream_inbox_close(inbox);
  orv_mesh_stream_inbox_free(inbox);

  /* -- A channel: a publishes, every subscriber gets a copy. A node refuses
   * subscriptions to channels it has not registered. */
  rc = orv_mesh_register_channel(a, "{\"name\":\"news\",\"reliable\":true}");
  if (rc != 0) fail("orv_mesh_register_channel", rc);
  rc = orv_mesh_subscribe_channel(b, a_id, "news");
  if (rc != 0) fail("orv_mesh_subscribe_channel", rc);

  char* report = NULL;
  size_t report_len = 0;
  rc = orv_mesh_publish(a, "news", (const uint8_t*)"hello", 5, "{\"reliability\":\"reliable\"}", &report,
                        &report_len);
  if (rc != 0) fail("orv_mesh_publish", rc);
  printf("channel: publish report %s\n", report);
  const int delivered = strstr(report, "\"delivered\":1") != NULL;
  orv_free_string(report);
  if (!delivered) fail("the publish reached no subscriber", -1);

  /* Channel events land in the subscriber's inbound shards; a poll takes
   * them out. Payloads come base64-encoded: "aGVsbG8=" is "hello". */
  int seen = 0;
  for (int round = 0; round < 500 && !seen; ++round) {
    for (uint16_t shard = 0; shard < 4 && !seen; ++shard) { /* 4: the default num_shards */
      char* json = NULL;
      size_t len = 0;
      rc = orv_mesh_recv_shard(b, shard, 16, &json, &len);
      if (rc != 0) fail("orv_mesh_recv_shard", rc);
      if (strstr(json, "\"payload_b64\":\"aGVsbG8=\"") != NULL) {
        printf("channel: b got %s\n", json);
        seen = 1;
      }
      orv_free_string(json);
    }
    if (!seen) {
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  if (!seen) fail("the channel event did not arrive within 5 s", -1);

  /* Shutdown stops a node; free releases the handle (and does not stop it). */
  orv_mesh_shutdown(b);
  orv_mesh_shutdown(a);
  orv_mesh_free(b);
  orv_mesh_free(a);
  printf("mesh example: ok\n");
  return 0;
}
