/* orv: the C interface.
 *
 * Every function may be called from any thread and blocks until done. Status
 * results are int32_t: 0 (or a non-negative count) on success, otherwise
 *   -1  a required pointer is null, a handle is of another kind than the
 *       function takes, or a bus handle is not 128-byte aligned
 *   -2  a text is not valid UTF-8
 *   -3  a JSON document does not parse or has the wrong shape, a length is
 *       negative, or an argument is otherwise invalid
 *   -5  the bus did not accept an event
 *   -6  a bus poll failed (bad cursor, or the storage adapter failed)
 *   -7  the caller's buffer is too small (nothing is written)
 *   -8  the handle is closed or shutting down
 *   -9  a count or length does not fit in the int32_t result
 *   -11 the next cursor of a poll would contain a NUL byte
 *   -12 the handle belongs to another process: a bus made before fork() and
 *       used in the child (its threads run only in the parent)
 *   -99 internal failure (an operation failed, or a text answer would
 *       contain a NUL byte)
 * Arguments are checked in this order: required pointers (-1), then the
 * handle is entered (-8), then lengths (-3), UTF-8 (-2), JSON and values (-3).
 *
 * Lengths passed in are signed (ptrdiff_t): a negative one is refused with -3
 * (in the lengths array of orv_mesh_send and its two twins: with -1).
 * Texts handed out are NUL-terminated and released with orv_free_string; byte
 * buffers handed out are released with orv_free_bytes (same pointer and
 * length). Texts written into a caller's buffer must fit together with their
 * NUL; otherwise nothing is written and -7 is returned.
 *
 * Handles are never freed by the library: after a handle is closed, every
 * call with it returns -8 (or the export's documented "closed" answer).
 * A handle of one kind passed (cast) where another kind is expected is
 * answered as a null handle would be (-1, or the function's own answer for a
 * null handle), and a free given one leaves it as it was.
 *
 * Calling a blocking function from a thread that runs inside one of the
 * library's runtimes ends the process (it would deadlock otherwise). */
#ifndef ORV_ORV_H
#define ORV_ORV_H

#include <stddef.h>
#include <stdint.h>

#if defined(ORV_BUILDING_LIBRARY)
#define ORV_API __attribute__((visibility("default")))
#else
#define ORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ------------------------------------------------------------ */

/* The library version, "0.37.1". The same static string on every call; never
 * free it. */
ORV_API const char* orv_version(void);

/* ---- Memory handed to the host ------------------------------------------ */

/* Releases a text the library handed out. NULL is ignored. */
ORV_API void orv_free_string(char* text);

/* Releases a byte buffer the library handed out. Does nothing when `data` is
 * NULL or `len` is not greater than zero. */
ORV_API void orv_free_bytes(uint8_t* data, ptrdiff_t len);
/* The same function under the names the blob and transport areas use. */
ORV_API void orv_blob_free_buffer(uint8_t* data, ptrdiff_t len);
ORV_API void orv_transport_free_buffer(uint8_t* data, ptrdiff_t len);

/* ---- Event bus ---------------------------------------------------------- */

/* A bus made by orv_init. Opaque; 128-byte aligned. Every bus function
 * refuses (-1, or 0 from orv_num_shards) a pointer that is not. A bus belongs
 * to the process that made it: in a child after fork() every bus function
 * given the parent's handle returns -12 (orv_num_shards: 0) and touches
 * nothing; the child may make a bus of its own. */
typedef struct OrvBusHandle OrvBusHandle;

/* Where orv_ingest_raw_ex put an event. */
typedef struct IngestResult {
  uint16_t shard_id;
  uint64_t timestamp; /* insertion timestamp assigned by the bus */
} IngestResult;

/* The bus counters. */
typedef struct Stats {
  uint64_t events_ingested;    /* events accepted into a ring */
  uint64_t events_dropped;     /* events refused, pushed out of a full ring
                                * under "drop_oldest", or not confirmed
                                * stored (a write that timed out may still
                                * have been applied); with an "orv"
                                * section also events sent on a session
                                * given up before the peer was heard again
                                * (they may never have reached it), and
                                * events from the peer that did not fit this
                                * side's receive queue. Nothing on that
                                * transport acknowledges or resends a
                                * datagram, whatever "reliability": one lost
                                * on the network while the session lives is
                                * counted nowhere */
  uint64_t batches_dispatched; /* batches handed to the storage adapter */
} Stats;

/* Builds a bus from a JSON configuration document (NULL or "" for the
 * defaults): {"num_shards": N, "ring_buffer_capacity": N (a power of two,
 * >= 1024), "backpressure_mode": "drop_newest" | "drop_oldest" |
 * "fail_producer" | {"sample": {"rate": N}}, "redis": {"url": "redis://...",
 * "prefix": "orv", "max_stream_len": N, "pipeline_size": N}, "orv": {...}}.
 * Unknown keys are ignored; a member of another JSON type than shown here
 * counts as absent (a "redis" section whose "url" is not a text is no
 * adapter section), a key given twice takes its last value, and a document
 * that is not an object counts as empty; the "orv" members are refused as
 * below. Without an adapter section events are accepted and discarded. The "orv" section sends events to one encrypted UDP peer
 * and polls return what that peer sent: {"bind_addr": "ip:port",
 * "peer_addr": "ip:port", "psk": "<64 hex>", "role": "initiator" |
 * "responder", "peer_public_key": "<64 hex>" (initiator), "secret_key" and
 * "public_key": "<64 hex>" (responder, see orv_generate_keypair),
 * "reliability": "none" | "light" | "full", "packet_pool_size": N (64),
 * "heartbeat_interval_ms": N (5000), "session_timeout_ms": N (30000),
 * "batched_io": bool}; it replaces a "redis" section, and orv_init returns
 * once the handshake with the peer is done (a responder waits for its
 * initiator). Returns NULL on any failure (bad document, refused setting,
 * adapter that fails to start within 30 s). */
ORV_API OrvBusHandle* orv_init(const char* config_json);

/* One JSON event (`len` bytes, no NUL needed), stored in compact form with
 * object members sorted by key. 0, -1, -8, -3 (negative length or not one
 * JSON value), -2, -5 (not accepted: full ring, or shutting down). */
ORV_API int32_t orv_ingest(OrvBusHandle* handle, const char* json_text, ptrdiff_t len);
/* A NUL-terminated JSON array; every element becomes one event. Returns how
 * many were accepted, or -1, -8, -2, -3, -9. */
ORV_API int32_t orv_ingest_batch(OrvBusHandle* handle, const char* json_array);
/* One event stored byte for byte; the bytes must be UTF-8 and need not be
 * JSON. 0, -1, -8, -3, -2, -5. */
ORV_API int32_t orv_ingest_raw(OrvBusHandle* handle, const uint8_t* payload, ptrdiff_t len);
/* As orv_ingest_raw, and on success (only) fills `result` when not NULL. */
ORV_API int32_t orv_ingest_raw_ex(OrvBusHandle* handle, const uint8_t* payload, ptrdiff_t len,
                                  IngestResult* result);
/* `count` raw events; entries with a NULL pointer, a negative length or bytes
 * that are not UTF-8 are skipped. Returns how many were accepted (0 at once
 * for count 0), or -1, -8, -9. */
ORV_API int32_t orv_ingest_raw_batch(OrvBusHandle* handle, const uint8_t* const* payloads, const ptrdiff_t* lens,
                                     size_t count);

/* Waits until every event accepted before the call is stored or counted in
 * events_dropped (partial batches are sent at once), then flushes the
 * adapter. 0, -1, -8, or -99 when an event could not be delivered meanwhile,
 * when delivery stopped moving for as long as one batch may take (events
 * still in flight), or when the adapter's flush failed. */
ORV_API int32_t orv_flush(OrvBusHandle* handle);
/* Writes {"batches_dispatched":N,"events_dropped":N,"events_ingested":N,
 * "shard_batches_dispatched":N,"shard_events_dropped":N,
 * "shard_events_ingested":N} and a NUL into `buffer` (the shard_ counters
 * are summed over the shards; a shard's drops count refusals and
 * evictions). Returns its length, or -1, -8 (closed or shutting down),
 * -7 (nothing written), -9, -99. Once orv_shutdown has finished, the final
 * counts. */
ORV_API int32_t orv_stats(OrvBusHandle* handle, char* buffer, size_t capacity);
/* Copies the three bus counters (the final ones once orv_shutdown has
 * finished). 0, -1, -8 (closed or shutting down). */
ORV_API int32_t orv_stats_ex(OrvBusHandle* handle, Stats* stats);
/* The current number of shards; 0 for a NULL, misaligned or closed handle. */
ORV_API uint16_t orv_num_shards(OrvBusHandle* handle);
/* Closes the handle (every later call answers -8), waits up to 5 s for calls
 * in flight, drains the rings to the adapter and shuts it down, and releases
 * the bus and its threads. Several threads may call it: one performs the
 * shutdown, the others wait up to 5 s for it. Events the drain could not
 * store are counted in events_dropped, not reported here; against a server
 * that does not answer, each batch left waits out its time limits. 0, -1,
 * -99 (a wait or the adapter's shutdown failed; the handle stays closed and
 * a later call retries). */
ORV_API int32_t orv_shutdown(OrvBusHandle* handle);

/* One event of a PollResult. `id` (the event id text, not NUL-terminated) and
 * `payload` are the library's copies; when a length is 0 the pointer is a
 * non-null value that must be neither read nor freed. 48 bytes. */
typedef struct PollResultEvent {
  uint8_t* id;
  size_t id_len;
  uint8_t* payload;
  size_t payload_len;
  uint64_t insertion_ts;
  uint16_t shard_id;
} PollResultEvent;

/* Filled by orv_poll_ex; owned by the host (typically on its stack), its
 * contents released by orv_free_poll_result. */
typedef struct PollResult {
  PollResultEvent* events; /* NULL when count is 0 */
  size_t count;
  char* next_id; /* cursor for the next poll, or NULL */
  uint32_t has_more;
} PollResult;

/* Polls events back across shards and writes the answer
 * {"events":[...],"next_id":"<cursor>"|null,"has_more":bool,"count":N,
 * "parse_errors":N} and a NUL into `out`. Events that are JSON appear as
 * themselves, other UTF-8 payloads as JSON strings. When some polled shards
 * could not be read, the answer ends with "failed_shards":[ids], has_more is
 * true and those shards keep their place in next_id; when none could be
 * read, the poll fails with -6. `request_json` may be
 * NULL or {"limit": N (100), "cursor": "<next_id>", "filter": F,
 * "ordering": "none" | "insertion_ts", "shards": [ids]}, where F is
 * {"$and": [F...]}, {"$or": [F...]}, {"$not": F}, {"$eq": {"path": P,
 * "value": V}} or {"path": P, "value": V}; a member these forms name may
 * appear only once. Returns the answer's length, or
 * -1, -8, -2, -3, -7 (capacity below 256; or the answer does not fit: a
 * {"buffer_too_small":true,...,"next_id":<the cursor sent>} note is written
 * when it fits, and the polled events are not returned), -6, -9, -99. */
ORV_API int32_t orv_poll(OrvBusHandle* handle, const char* request_json, char* out, size_t capacity);
/* Polls at most `limit` events after `cursor` (NULL or "" for the start) into
 * `result`, which the caller releases with orv_free_poll_result. 0, -1, -9
 * (limit too large), -8, -6 (bad cursor, or no shard could be read), -99,
 * -11. On failure `result` is untouched. has_more is 1 while a shard could
 * not be read. */
ORV_API int32_t orv_poll_ex(OrvBusHandle* handle, size_t limit, const char* cursor, PollResult* result);

/* Releases what orv_poll_ex put into `result` and zeroes the record (the
 * record itself is not freed). NULL is ignored; a second call does nothing. */
ORV_API void orv_free_poll_result(PollResult* result);

/* ---- Redis dedup -------------------------------------------------------- */

/* For consumers that read the bus's Redis streams themselves: remembers the
 * most recent `capacity` first-seen "dedup_id" values of stream entries and
 * forgets the oldest first. Opaque; may be used from several threads. */
typedef struct OrvRedisDedupHandle OrvRedisDedupHandle;

/* A new filter; capacity 0 means 4096, at most 16777216 is used. Never NULL. */
ORV_API OrvRedisDedupHandle* orv_redis_dedup_new(size_t capacity);
/* 1 when `dedup_id` was seen before (skip the entry; its age is not
 * refreshed); 0 when it is new and now remembered; -1 when a pointer is NULL
 * or the handle is freed; -2 when the id is not UTF-8. */
ORV_API int32_t orv_redis_dedup_is_duplicate(OrvRedisDedupHandle* handle, const char* dedup_id);
/* Ids held / the capacity; 0 for a NULL or freed handle. */
ORV_API size_t orv_redis_dedup_len(OrvRedisDedupHandle* handle);
ORV_API size_t orv_redis_dedup_capacity(OrvRedisDedupHandle* handle);
/* 1 when no id is held, 0 otherwise, -1 for a NULL or freed handle. */
ORV_API int32_t orv_redis_dedup_is_empty(OrvRedisDedupHandle* handle);
/* Forgets every id (e.g. after a consumer-group rebalance); the capacity
 * stays. */
ORV_API void orv_redis_dedup_clear(OrvRedisDedupHandle* handle);
/* Waits up to 5 s for calls in flight, then releases the ids. NULL is
 * ignored; later calls with the handle see it as freed. */
ORV_API void orv_redis_dedup_free(OrvRedisDedupHandle* handle);

/* ---- Shard groups ------------------------------------------------------- */

/* A map-reduce fan-out for the workflow functions: shard task ids (in the
 * order given) and the task that reduces them. Opaque. */
typedef struct ShardGroup ShardGroup;

/* Copies `count` ids (NULL allowed when `count` is 0) into a new group stored
 * through `out`. 0, or -1 when `out` is NULL, `shard_task_ids` is NULL with
 * a non-zero count, or `count` is more ids than any array can hold. */
ORV_API int32_t orv_shard_group_new(const uint64_t* shard_task_ids, size_t count, uint64_t reduce_task_id,
                                    ShardGroup** out);
/* Releases a group at once; NULL is ignored. No other call may still use it. */
ORV_API void orv_shard_group_free(ShardGroup* group);

/* ---- Stream ids --------------------------------------------------------- */

/* The 64-bit stream id two parties derive from an agreed label: bit 49 set,
 * bits 0-47 from the XXH3-64 hash of the label's bytes. 0, or -1 when a
 * pointer is null, -2 when the label is not UTF-8. */
ORV_API int32_t orv_stream_id_from_label(const char* label, uint64_t* out);

/* ---- Transport keys ----------------------------------------------------- */

/* A new X25519 static keypair for the encrypted UDP adapter, as the JSON text
 * {"public_key":"<64 hex>","secret_key":"<64 hex>"} (the form of the bus
 * configuration's "public_key" and "secret_key"). Free with orv_free_string.
 * The text holds a secret key: wipe and free it once used. */
ORV_API char* orv_generate_keypair(void);

/* ---- Identity ----------------------------------------------------------- */

/* An ed25519 identity: the keypair (always with its secret key), the issuer
 * generation written into the tokens it issues, and a cache of tokens it has
 * received. Made by the orv_identity_ constructors, released with
 * orv_identity_free; a freed handle answers -8 (getters: 0).
 *
 * Identity and token failures:
 *   -120 an invalid identity argument: a seed that is not 32 bytes, a bad
 *        state blob, a subject or key that is not 32 bytes, a signature that
 *        is not 64 bytes, an invalid scope or channel name, a generation
 *        below the handle's own
 *   -121 a token that is not 169 bytes, or a time-to-live of 0 or above
 *        31,536,000 seconds
 *   -122 a token signature that does not verify
 *   -123 the token has expired
 *   -124 the token is not valid yet
 *   -125 the token's delegation depth is exhausted
 *   -126 the token's scope does not allow delegation
 *   -127 the signer is not the token's subject
 *
 * Scope texts are JSON arrays of the names "publish", "subscribe", "admin",
 * "delegate" and "wildcard" ("[]" is the empty scope). Channel names are 1 to
 * 255 bytes of a-z, 0-9, '-', '.', '/' and '_', without a leading, trailing or
 * doubled '/' and without a "." or ".." segment. */
typedef struct OrvIdentityHandle OrvIdentityHandle;

/* The size of an identity state blob: 37. */
ORV_API size_t orv_identity_state_size(void);

/* A new identity from the system's random source, generation 0. 0, or -1 when
 * out is NULL. */
ORV_API int32_t orv_identity_generate(OrvIdentityHandle** out);
/* The identity of a 32-byte ed25519 secret seed, generation 0. 0; -1 seed or
 * out NULL; -120 seed_len not 32. */
ORV_API int32_t orv_identity_from_seed(const uint8_t* seed, size_t seed_len, OrvIdentityHandle** out);
/* The identity saved by orv_identity_to_state. 0; -1 state or out NULL; -120
 * state_len not 37 or an unknown format version. */
ORV_API int32_t orv_identity_from_state(const uint8_t* state, size_t state_len, OrvIdentityHandle** out);
/* The 32-byte secret seed, or the 37-byte state (version 1, seed, generation
 * little-endian), into `out`. Both hold the secret key in the clear. 0; -1;
 * -8. */
ORV_API int32_t orv_identity_to_seed(OrvIdentityHandle* handle, uint8_t out[32]);
ORV_API int32_t orv_identity_to_state(OrvIdentityHandle* handle, uint8_t out[37]);
/* The 32-byte entity id (ed25519 public key). 0; -1; -8. */
ORV_API int32_t orv_identity_entity_id(OrvIdentityHandle* handle, uint8_t out[32]);
/* Ids derived from the entity id, and the issuer generation; 0 for a NULL or
 * freed handle. */
ORV_API uint64_t orv_identity_origin_hash(OrvIdentityHandle* handle);
ORV_API uint64_t orv_identity_node_id(OrvIdentityHandle* handle);
ORV_API uint32_t orv_identity_generation(OrvIdentityHandle* handle);
/* A new handle with the same keypair at `generation` and an empty token
 * cache; both handles must be freed. 0; -1 handle or out NULL; -8; -120
 * generation below the handle's own (an equal one is accepted). */
ORV_API int32_t orv_identity_at_generation(OrvIdentityHandle* handle, uint32_t generation,
                                           OrvIdentityHandle** out);
/* The 64-byte Ed25519 signature of the message. `message` may be NULL when
 * `message_len` is 0. 0; -1 handle or out NULL, or message NULL with a
 * non-zero length; -8; -3 message_len negative. */
ORV_API int32_t orv_identity_sign(OrvIdentityHandle* handle, const uint8_t* message, ptrdiff_t message_len,
                                  uint8_t out[64]);
/* A new 169-byte permission token from this identity to `subject` on
 * `channel`, valid for `ttl_secs` from now; released with orv_free_bytes.
 * Not cached. 0; in this order: -1 handle, out or out_len NULL; -120 subject
 * NULL or not 32 bytes; -2 scope NULL or not UTF-8; -120 scope invalid; -2
 * channel NULL or not UTF-8; -120 channel invalid; -8; then a token status
 * (-121 for a time-to-live of 0 or above 31,536,000). */
ORV_API int32_t orv_identity_issue_token(OrvIdentityHandle* handle, const uint8_t* subject, size_t subject_len,
                                         const char* scope_json, const char* channel, uint32_t ttl_secs,
                                         uint8_t delegation_depth, uint8_t** out, size_t* out_len);
/* Caches a received token after checking its signature (its validity window
 * is not checked). 0; -1 handle or token NULL; -3 token_len negative; -121
 * not 169 bytes; -8; -122 signature does not verify. */
ORV_API int32_t orv_identity_install_token(OrvIdentityHandle* handle, const uint8_t* token,
                                           ptrdiff_t token_len);
/* A cached token for `subject` on `channel` that verifies and is valid now:
 * 169 bytes through out (release with orv_free_bytes), or out NULL and
 * out_len 0 when there is none. 0; -1 handle, out or out_len NULL; -120
 * subject NULL or not 32 bytes; -2 channel NULL or not UTF-8; -120 channel
 * invalid; -8. */
ORV_API int32_t orv_identity_lookup_token(OrvIdentityHandle* handle, const uint8_t* subject,
                                          size_t subject_len, const char* channel, uint8_t** out, size_t* out_len);
/* The number of tokens in the handle's cache; 0 for a NULL or freed handle. */
ORV_API size_t orv_identity_token_cache_len(OrvIdentityHandle* handle);
/* Closes the handle: waits up to 5 seconds for calls still running on it,
 * then releases its keypair and cache. NULL and a second free do nothing. */
ORV_API void orv_identity_free(OrvIdentityHandle* handle);

/* ---- Permission tokens -------------------------------------------------- */

/* A token as compact JSON: {"issuer_hex","subject_hex","scope" (names),
 * "channel_hash","not_before","not_after","delegation_depth",
 * "issuer_generation","nonce","signature_hex"}; nothing is verified. Free
 * with orv_free_string. 0; -1 token, out or out_len NULL; -3 token_len
 * negative; -121 not 169 bytes; -99. */
ORV_API int32_t orv_parse_token(const uint8_t* token, ptrdiff_t token_len, char** out, size_t* out_len);
/* *result = 1 when the token's signature verifies under its issuer, else 0
 * (times are not looked at). 0; -1 token or result NULL; -3; -121. */
ORV_API int32_t orv_verify_token(const uint8_t* token, ptrdiff_t token_len, uint32_t* result);
/* *result = 1 when the token's not_after is at or before now, else 0 (the
 * signature is not looked at). 0; -1 token or result NULL; -3; -121. */
ORV_API int32_t orv_token_is_expired(const uint8_t* token, ptrdiff_t token_len, uint32_t* result);
/* *result = 1 when `signature` is the strict Ed25519 signature of the message
 * by `public_key`, else 0 (also for a key that is not a curve point). A NULL
 * message with length 0 is the empty message. 0; -1 result NULL; -1 message
 * NULL with a non-zero length; -1 signature NULL; -120 public key NULL or not
 * 32 bytes; -120 signature not 64 bytes; -3 message_len negative. */
ORV_API int32_t orv_verify_signature(const uint8_t* public_key, size_t public_key_len, const uint8_t* message,
                                     ptrdiff_t message_len, const uint8_t* signature, size_t signature_len,
                                     uint32_t* result);
/* The 64-bit hash tokens carry for a channel name. 0; -1; -2; -120 not a
 * valid channel name. */
ORV_API int32_t orv_channel_hash(const char* channel, uint64_t* out);
/* Re-delegates `parent`, held by this identity, to `new_subject`: the scope is
 * the parent's narrowed to `scope_json`, the token expires with its parent and
 * carries one less delegation depth. 169 bytes through out (release with
 * orv_free_bytes). 0; in this order: -1 any pointer NULL; -3 parent_len
 * negative; -121 not 169 bytes; -120 subject not 32 bytes; -2 scope not
 * UTF-8; -120 scope invalid; -8; then -122, -124, -123, -121 (parent
 * lifetime too long), -125, -126, -127 by the first check the parent fails. */
ORV_API int32_t orv_delegate_token(OrvIdentityHandle* handle, const uint8_t* parent, ptrdiff_t parent_len,
                                   const uint8_t* new_subject, size_t new_subject_len, const char* scope_json,
                                   uint8_t** out, size_t* out_len);

/* ---- Capabilities ------------------------------------------------------- */

/* Checks a capability document, {"tags":[...],"metadata":{...}} (or the
 * array [tags, metadata]; both default to empty), against the built-in
 * capability schema. The report, through out_json (free with
 * orv_free_string), is {"errors":[...],"warnings":[...]}: errors
 * "type_mismatch" and "index_malformed", warnings "unknown_key",
 * "legacy_tag", "metadata_reserved_key" and "metadata_oversize" (key and
 * value bytes above 4096). It is compact, with object members and list
 * entries in byte order, and the same for every order of the same tags.
 * 0 (whatever the report holds); -1 a pointer NULL; -2 not UTF-8; -3 the
 * document cannot be read (bad JSON, wrong kind, a member given twice, an
 * empty tag); nothing is written on failure. */
ORV_API int32_t orv_validate_capabilities(const char* doc_json, char** out_json, size_t* out_len);
/* The canonical name of a GPU vendor: "nvidia", "amd", "intel", "apple",
 * "qualcomm" (ASCII letters compared without case, nothing trimmed), else
 * "unknown". Free with orv_free_string. 0; -1 a pointer NULL; -2 not UTF-8. */
ORV_API int32_t orv_normalize_gpu_vendor(const char* vendor, char** out_name, size_t* out_len);

/* ---- Predicates --------------------------------------------------------- */

/* A predicate is given in its flat form:
 *   {"nodes":[node,...],"root_idx":N}
 * where a node is {"kind":K, fields...} with K one of "exists", "equals",
 * "numeric_at_least", "numeric_at_most", "numeric_in_range",
 * "semver_at_least", "semver_at_most", "semver_compatible", "string_prefix",
 * "string_matches" (with "key":{"axis":...,"key":...} and "value",
 * "threshold", "min"/"max", "version", "prefix" or "pattern"),
 * "metadata_exists", "metadata_equals", "metadata_matches",
 * "metadata_numeric_at_least" (with a string "key"), "and"/"or" (with
 * "children":[positions]) or "not" (with "child"). Children stand before
 * their parents. A predicate of more than 65,536 nodes, deeper than 128, or
 * whose shared nodes expand into more than 65,536 is refused (-3).
 * Tags are a JSON array of tag strings, metadata a JSON object of strings.
 * Statuses of the predicate functions: -1 a pointer NULL; -2 a text not
 * UTF-8 (checked before any document is read); -3 a document unreadable,
 * the predicate refused, or a tag string empty. Out arguments are written
 * only on success. */

/* 1 when the predicate holds for the tags and metadata, 0 when not. */
ORV_API int32_t orv_predicate_evaluate(const char* predicate_json, const char* tags_json, const char* metadata_json);
/* As orv_predicate_evaluate, with *out_matched 1 or 0 and, through out_json
 * (free with orv_free_string), the trace {"children":[...],"label":"...",
 * "result":true} of every clause evaluated, in evaluation order. 0. */
ORV_API int32_t orv_predicate_evaluate_with_trace(const char* predicate_json, const char* tags_json,
                                                  const char* metadata_json, int32_t* out_matched, char** out_json,
                                                  size_t* out_len);
/* Evaluates the predicate against each candidate of
 * [{"tags":[...],"metadata":{...}},...] and hands out
 * {"clause_stats":[{"evaluated":N,"label":"...","matched":N},...],
 * "matched":N,"total_candidates":N}. Free with orv_free_string. 0. */
ORV_API int32_t orv_predicate_aggregate_debug_report(const char* predicate_json, const char* candidates_json,
                                                     char** out_json, size_t* out_len);
/* A report of orv_predicate_aggregate_debug_report with the compared values
 * of MetadataEquals, MetadataMatches and MetadataNumericAtLeast clauses on
 * the listed metadata names (keys_json: a JSON array of strings) replaced by
 * "<redacted>", entries that became equal merged. Free with
 * orv_free_string. 0; -3 also when the report has no "clause_stats" array
 * or an entry no string "label". */
ORV_API int32_t orv_predicate_redact_metadata_keys(const char* report_json, const char* keys_json, char** out_json,
                                                   size_t* out_len);
/* The same for a trace of orv_predicate_evaluate_with_trace, node by node;
 * any JSON value is accepted as the trace, nested at most 256 deep: the
 * trace of every predicate the evaluation accepts (each level of a trace
 * nests two). Free with orv_free_string. 0. */
ORV_API int32_t orv_predicate_redact_trace_metadata_keys(const char* trace_json, const char* keys_json,
                                                         char** out_json, size_t* out_len);
/* The request header carrying a predicate: the name "orv-where" (9 bytes)
 * and the predicate's canonical flat form as compact JSON, at most 4096
 * bytes (-3 when longer). Free both with orv_free_string. 0. */
ORV_API int32_t orv_predicate_to_where_header(const char* predicate_json, char** out_name, size_t* out_name_len,
                                              char** out_value, size_t* out_value_len);

/* ---- Blobs -------------------------------------------------------------- */

/* Blob adapters keep the content that encoded blob references point at. They
 * live in one process-wide registry shared with the Python face, keyed by an
 * id (any UTF-8 text, the empty one included; case-sensitive).
 *
 * Status codes of the blob functions: 0 success; -1 a required pointer is
 * NULL; -2 an id, URI or path is NULL or not UTF-8; -3 a length has its top
 * bit set; -110 a reference that does not decode or has an unknown version
 * (for orv_blob_ref_hash: anything but a decodable Small reference); -111 the
 * id is already registered; -112 no adapter is registered under the id;
 * -113 not found; -114 hash mismatch; -115 backend failure (also stored
 * content that can no longer be read back: the event log found the record
 * of a chunk damaged); -116 URI scheme not supported by the adapter; -117 an
 * internal failure caught in publish or resolve; -118 no adapter
 * configured; -119 adapter not registered (from inside an operation); -120
 * unauthorized.
 *
 * Byte buffers handed out are released with orv_blob_free_buffer (or
 * orv_free_bytes) with the same pointer and length; a result of length 0 is
 * a NULL pointer with length 0. orv_blob_publish and orv_blob_resolve block;
 * called from a thread inside one of the library's runtimes (an adapter
 * callback included) they end the process with a "FATAL: blob FFI" line. */

/* A host's own blob storage. All five functions are required; each may be
 * called from several library threads at once, never from the thread that
 * called into the library. uri, hash and data are valid only during the
 * call. On status 0, fetch and fetch_range hand over a buffer through
 * out_ptr/out_len (both preset to NULL/0), which the library copies and
 * gives back through release exactly once; a buffer returned with another
 * status is neither read nor released. exists sets *out_exists (preset to 0)
 * non-zero when the blob is present. Statuses -116 (scheme), -113 (not
 * found) and -110 (decode) keep their meaning; any other non-zero status is
 * a backend failure (-114 reports a hash mismatch in the host's own store).
 * A function must not call orv_blob_publish or orv_blob_resolve. */
typedef struct BlobCallbacks {
  int32_t (*store)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                   size_t data_len);
  int32_t (*fetch)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out_ptr,
                   size_t* out_len);
  int32_t (*fetch_range)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                         uint64_t end, uint8_t** out_ptr, size_t* out_len);
  int32_t (*exists)(void* ctx, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out_exists);
  void (*release)(void* ctx, uint8_t* ptr, size_t len);
} BlobCallbacks;

/* Registers an adapter that keeps blobs as files "<root>/<xx>/<64 hex>"
 * (Small references with a "file" URI scheme). Touches no file. 0, -2 (id
 * first, then root), -111. */
ORV_API int32_t orv_blob_register_fs_adapter(const char* adapter_id, const char* root);
/* Registers the host's functions under `adapter_id`; `callbacks` is read
 * once, `ctx` is passed to every call and never dereferenced. Does not
 * block. 0, -1 (callbacks NULL), -2, -115 (a function pointer is NULL),
 * -111. */
ORV_API int32_t orv_blob_register_callback_adapter(const char* adapter_id, const BlobCallbacks* callbacks,
                                                   void* ctx);
/* 1 removed, 0 none was registered, -2. Calls already running through the
 * adapter complete. */
ORV_API int32_t orv_blob_unregister_adapter(const char* adapter_id);
/* 1 registered, 0 not, -2. */
ORV_API int32_t orv_blob_adapter_registered(const char* adapter_id);
/* Stores `data` through the adapter and hands out the encoded Small
 * reference (45 bytes plus the URI). `data` may be NULL when data_len is 0.
 * In this order: -1 out_ptr or out_len NULL (then both are set to NULL/0),
 * -2 adapter_id, -2 uri, -1 data NULL with a length, -3, -112; then the
 * operation's status. */
ORV_API int32_t orv_blob_publish(const char* adapter_id, const char* uri, const uint8_t* data, uint64_t data_len,
                                 uint8_t** out_ptr, uint64_t* out_len);
/* The content of an event payload: a payload that is not an encoded
 * reference comes back unchanged (the adapter is not called, but the id must
 * be registered); a reference is fetched and verified against its hashes.
 * -1, -2, -1, -3, -112 as for publish; then the operation's status. */
ORV_API int32_t orv_blob_resolve(const char* adapter_id, const uint8_t* payload, uint64_t payload_len,
                                 uint8_t** out_ptr, uint64_t* out_len);
/* The 32-byte content hash of an encoded Small reference, without any
 * adapter; may be called from any thread. 0, -1 (payload or out_hash NULL;
 * a NULL payload even with length 0), -3, -110 (also for a non-NULL payload
 * of length 0, which is no reference). */
ORV_API int32_t orv_blob_ref_hash(const uint8_t* payload, uint64_t payload_len, uint8_t out_hash[32]);
/* ---- Event log (Redex) -------------------------------------------------- */

/* Additional status of these functions: -103 the event log refused or failed
 * the operation (an invalid channel name or configuration value, a failed
 * open, append, sync or close, a lagged tail). The core error's text is not
 * passed on.
 *
 * A manager owns the process's channels (one log per channel name); a file
 * handle is one open channel; a tail follows a channel live. In a child
 * after fork() every function given a manager, file or tail handle of the
 * parent answers -12 (0 or NULL where it returns no status), and their frees
 * leave them as they are: the child would write the parent's files behind
 * its back and wait on folds that run only in the parent. The same holds for
 * the task, memory, workflow and OrvDb handles below. Every function
 * runs on the calling thread; only orv_redex_tail_next blocks on the
 * library's database-and-log runtime, so it may not be called from a thread
 * of one of the library's runtimes (the process ends with a "FATAL: daduzo
 * FFI ..." line). Handles are freed with their own _free function: the free
 * waits up to 5 seconds for calls still running on the handle (and then
 * leaves the object alive for them); afterwards every call returns -8, or 0
 * for orv_redex_file_len. A NULL handle given to a _free function is
 * ignored; a second free does nothing. Freeing a manager does not free the
 * file handles opened through it.
 *
 * Channel names are 1 to 255 bytes of a-z, 0-9, '-', '.', '/' and '_',
 * without a leading, trailing or doubled '/' and without a "." or ".."
 * segment; a persistent channel lives in the directory made of the name's
 * segments below the manager's directory, and only one manager (in any
 * process) may have it open at a time.
 *
 * Events are handed out as compact JSON objects
 *   {"seq":0,"payload_hex":"68656c6c6f","checksum":207805693,"is_inline":false}
 * (checksum: the low 28 bits of XXH3-64 of the payload), a range as an array
 * of them; release the text with orv_free_string. */
typedef struct OrvRedexHandle OrvRedexHandle;
typedef struct OrvRedexFileHandle OrvRedexFileHandle;
typedef struct OrvRedexTailHandle OrvRedexTailHandle;

/* A new manager; persistent channels live below `persistent_dir`, which is
 * not touched here. NULL, or a path that is not UTF-8, gives a manager that
 * keeps channels in memory only. Never NULL. */
ORV_API OrvRedexHandle* orv_redex_new(const char* persistent_dir);
ORV_API void orv_redex_free(OrvRedexHandle* redex);

/* Opens the channel `name` (or returns a new handle on the channel already
 * open under that name: the first open's configuration stands, and a reopen
 * asking for persistence or a more frequent flush than the channel has is
 * refused). `config_json` may be NULL, meaning {}; otherwise one JSON object
 * (or the array of its members in this order), unknown members ignored,
 * nesting at most 128 deep:
 *   persistent            true/false (default false; null refused)
 *   fsync_every_n         flush after every N appends (N > 0)
 *   fsync_interval_ms     flush every this many ms (> 0); excludes the above
 *   retention_max_events, retention_max_bytes, retention_max_age_ms
 *                         limits (> 0); appends never trim a channel: a
 *                         replica under "evict_oldest" drops down to them
 *   replication           object: factor, heartbeat_ms, placement,
 *                         pinned_nodes, leader_pinned, on_under_capacity,
 *                         replication_budget_fraction (needs
 *                         orv_redex_enable_replication first)
 * Every successful call makes a new handle. 0; in this order: -1 redex, name
 * or out NULL; -8; -2 name not UTF-8; -103 invalid name; -2 config not UTF-8;
 * -3 config not such a document (an empty string included); -103 invalid
 * value or refused open. *out is NULL unless 0 is returned. */
ORV_API int32_t orv_redex_open_file(OrvRedexHandle* redex, const char* name, const char* config_json,
                                   OrvRedexFileHandle** out);
/* Appends `len` bytes (`payload` may not be NULL, even for 0 bytes); the
 * event's sequence number through out_seq. 0; -1; -8; -3 len negative; -103
 * closed, too large (on a replicated channel also an event over 67108852
 * bytes, which no sync window carries), out of sequence numbers, a failed
 * write (nothing is kept of it), or a replicated channel of which this node
 * is not the leader
 * its replication group confirms (append on the leader). Only a pinned list
 * naming this node makes it one of a group: with a standard or
 * colocation-strict placement, or a pinned list without this node, the
 * channel takes appends locally and replicates nothing. */
ORV_API int32_t orv_redex_file_append(OrvRedexFileHandle* file, const uint8_t* payload, ptrdiff_t len,
                                     uint64_t* out_seq);
/* The retained events with start <= seq < end as a JSON array ("[]" when
 * none). Works on a closed channel. 0; -1; -8. */
ORV_API int32_t orv_redex_file_read_range(OrvRedexFileHandle* file, uint64_t start, uint64_t end, char** out_json,
                                         size_t* out_len);
/* Events retained now (0 for a NULL or freed handle). */
ORV_API uint64_t orv_redex_file_len(OrvRedexFileHandle* file);
/* What the channel's open (and reads since) found lost, as one compact JSON object:
 *   {"lost_at_open":2,
 *    "lost":[{"first":20,"count":1,"reason":"payload checksum mismatch"},
 *            {"first":39,"count":1,"reason":"index record missing"}],
 *    "set_aside":["/logs/ch/v0000000001+set-aside"],
 *    "ignored":[{"file":"/logs/ch/v0000000001/idx","offset":1008,
 *                "length":1073740800,"reason":"zero-filled; nothing shows an
 *                event was appended there"}]}
 * lost_at_open counts the events lost (found by the open, or since by a
 * read of a record the open trusted on its flush mark); each range of "lost" gives the first
 * seq, how many follow, and why: "payload checksum mismatch", "payload
 * missing: \"dat\" ends before it", "index record corrupt" (the record
 * fails its own check, or its seq does not fit) or "index record missing".
 * Those seqs are never given to an event again. Recovery destroys nothing:
 * what it cannot serve stays in the channel's files, skipped, so undoing the
 * damage gives the events back at the next open; a generation that held such
 * records is moved to a directory listed in "set_aside" when compaction
 * replaces it, and stays there until you remove it. A sequence number is
 * named lost only where the files show an event held it (a record that
 * passes its check, a gap between two, a timestamp beside a damaged one);
 * "ignored" names each stretch of the "idx" file (byte offset and length,
 * as the file is after the open) that the open passed over without such
 * evidence, with its reason: "zero-filled; nothing shows an event was
 * appended there" (what a crash leaves of a file the system had grown but
 * not written, or a file grown from outside) or "records that fail their
 * check or fall behind the seqs before them; nothing shows an event was
 * appended there". Those bytes stay in the file. An open of a channel
 * whose "idx" or "dat" file is missing while the other holds events fails
 * (-103) and changes nothing. Empty lists for a channel kept in memory.
 * Release the text with orv_free_string. 0; -1; -8. */
ORV_API int32_t orv_redex_file_stats(OrvRedexFileHandle* file, char** out_json, size_t* out_len);
/* Flushes a persistent channel's files to stable storage (nothing to do in
 * memory). A failed flush is reported by every later sync and close too,
 * until the channel is opened again. A retention pass that failed in the
 * background (the channel then holds more than its limits) is reported by
 * every sync and close until a later pass succeeds. 0; -1; -8; -103. */
ORV_API int32_t orv_redex_file_sync(OrvRedexFileHandle* file);
/* Closes the channel for every handle on it: appends are refused, tails end
 * after their buffered events, and the files are flushed one last time (-103
 * when that fails; the channel is closed regardless) and let go, so another
 * manager or process may open the channel. A second close returns 0. Does
 * not free the handle. 0; -1; -8; -103. */
ORV_API int32_t orv_redex_file_close(OrvRedexFileHandle* file);
ORV_API void orv_redex_file_free(OrvRedexFileHandle* file);
/* A live tail: the retained events from from_seq on, then every append.
 * 0; -1; -8. */
ORV_API int32_t orv_redex_file_tail(OrvRedexFileHandle* file, uint64_t from_seq, OrvRedexTailHandle** out);
/* The tail's next event, waiting at most timeout_ms (0: without limit). Calls
 * on one tail are served one at a time. 0 an event (through out_json); 1
 * timed out (the tail stays usable); 2 the tail has ended (the channel was
 * closed), and 2 on every later call; -1; -8; -103 the tail fell too far
 * behind (started before the retained events, or a full buffer). */
ORV_API int32_t orv_redex_tail_next(OrvRedexTailHandle* tail, uint32_t timeout_ms, char** out_json,
                                   size_t* out_len);
ORV_API void orv_redex_tail_free(OrvRedexTailHandle* tail);

/* ---- Mesh node ---------------------------------------------------------- *
 * Status codes of the mesh exports, besides the shared ones:
 *   -110 a value of the orv_mesh_new document is refused (or the node
 *        cannot be built, e.g. its address is taken)
 *   -111 no session with the peer, or a connection failure (a handshake
 *        time-out among them); also a malformed peer address or key
 *   -114 any other failure of the node
 *
 * A node is built unstarted: orv_mesh_accept takes the peers that will dial
 * it, each to completion, and then orv_mesh_start starts its loops (an accept
 * after start returns -114 at once). orv_mesh_connect works before and after
 * start, towards a peer waiting in orv_mesh_accept: a started node answers
 * no direct handshake, so a connect to it fails (-111) once its attempts run
 * out; so to take back a peer that restarted, the running node's host calls
 * orv_mesh_connect while the restarted one waits in orv_mesh_accept (the
 * running node does not dial it by itself). orv_mesh_shutdown stops the node without closing the handle;
 * orv_mesh_free closes the handle without stopping the node.
 *
 * A node's loops run on threads of the process that built it. In a child
 * after fork() every mesh function given the parent's handle answers -12
 * (0 or NULL where it returns no status) without waiting, and
 * orv_mesh_free leaves the handle as it is. */
typedef struct OrvMeshHandle OrvMeshHandle;
/* One more counted reference to a handle's node. */
typedef struct MeshNodeRef MeshNodeRef;
/* One more counted reference to a handle's channel table (the channels
 * orv_mesh_register_channel and orv_register_channel fill). */
typedef struct ChannelRegistryRef ChannelRegistryRef;

/* Builds a node from a JSON document (an object, or an array of the values in
 * key order, at least the first 14):
 *   bind_addr "ip:port" (required), psk_hex 64 hex digits (required),
 *   heartbeat_ms (default 5000, 0 refused), session_timeout_ms (30000, 0
 *   refused), num_shards (4, 0..65535; 0 keeps every event on shard 0),
 *   capability_gc_interval_ms (60000),
 *   require_signed_capabilities (true), subnet [levels], subnet_policy,
 *   subnet_authorities, subnet_attachment, subnet_control_channel,
 *   subnet_exports, identity_seed_hex (64 hex digits; absent: a random
 *   identity), reflex_override "ip:port", try_port_mapping (a boolean, not
 *   null; sets nothing), auto_direct_upgrade (true).
 * Unknown keys are ignored, a repeated key is refused, null means absent.
 * 0 with *out_handle set; -1; -2; -3 (the document, a zero heartbeat or
 * time-out); -110 (a value refused, or the build failed). */
ORV_API int32_t orv_mesh_new(const char* config_json, OrvMeshHandle** out_handle);
/* Closes the handle (waiting up to 5 s for calls in flight) and releases its
 * reference to the node. Does not shut the node down. NULL is ignored. */
ORV_API void orv_mesh_free(OrvMeshHandle* handle);
/* The largest event payload one mesh packet carries: 8104. */
ORV_API int32_t orv_mesh_max_event_size(void);

/* Starts the node's loops; 0 also when it was started already, when an
 * accept is still in progress (the node then starts once the accepts end),
 * or when it was shut down (it is not started again). -1; -8 (closed
 * handle). */
ORV_API int32_t orv_mesh_start(OrvMeshHandle* handle);
/* Stops the node and waits for its loops (each at most 2 s, then aborted and
 * waited 2 s more). 0 (also again); -1; -8. It stops what the node does of
 * itself, not the sends asked of it: a send, open or publish on the handle
 * afterwards still goes out to a connected peer and answers as it would
 * before, and a send_blocking already waiting for credit goes on waiting
 * (up to its 4,096 tries). Stop sending, then shut down. */
ORV_API int32_t orv_mesh_shutdown(OrvMeshHandle* handle);
/* A new reference to the node (NULL for a NULL or closed handle), released by
 * orv_mesh_arc_free (NULL ignored); it keeps the node alive after
 * orv_mesh_free. In a child after fork() a reference made in the parent is
 * left as it is by orv_mesh_arc_free, and the functions that consume a
 * reference answer -12 for it without consuming it. */
ORV_API MeshNodeRef* orv_mesh_arc_clone(OrvMeshHandle* handle);
ORV_API void orv_mesh_arc_free(MeshNodeRef* node);
/* A new reference to the node's channel table (NULL for a NULL or closed
 * handle), released by orv_mesh_channel_configs_arc_free (NULL ignored); it
 * keeps the table alive after orv_mesh_free. */
ORV_API ChannelRegistryRef* orv_mesh_channel_configs_arc_clone(OrvMeshHandle* handle);
ORV_API void orv_mesh_channel_configs_arc_free(ChannelRegistryRef* registry);

/* ---- Redex replication --------------------------------------------------- *
 * Channels of a manager opened with a `replication` block keep replicas on
 * the nodes their pinned list names, over `mesh`. The mesh reference is
 * consumed whatever the result. Once per manager: a later call keeps the
 * first mesh and releases the new reference. The node routes inbound
 * replication to this manager from then on, in place of any manager enabled
 * on it before. 0 (also for a node that has been shut down, whose channels
 * then replicate nothing); -1 (redex or mesh NULL); -8. In a child
 * after fork() the replication and greedy-cache functions given the
 * parent's manager answer -12 (0 or NULL where they return no status); the
 * enables given a mesh reference made in the parent answer -12 where they
 * would go on to use it, after their other checks, and such a reference is
 * never consumed. */
ORV_API int32_t orv_redex_enable_replication(OrvRedexHandle* redex, MeshNodeRef* mesh);
/* Replicated channels with a running runtime (0 for NULL, freed, or before
 * orv_redex_enable_replication). */
ORV_API uint64_t orv_redex_replication_runtime_count(OrvRedexHandle* redex);
/* The replication metrics of every replicated channel in Prometheus text
 * format; "" before orv_redex_enable_replication; NULL for a NULL or freed
 * handle. Release with orv_free_string. */
ORV_API char* orv_redex_replication_prometheus_text(OrvRedexHandle* redex);
/* The replicated channel `name`'s role through out_role (0 leader, 1
 * replica, 2 candidate, 3 idle; -1 when the channel has no replication
 * runtime): 0 only on the node its group confirms as leader, the one that
 * takes appends (or, closed, still hands its replicas what it took), so at
 * most one node of a group reads 0 at a time; a node
 * standing for the lead unconfirmed (every node for a moment after the group
 * opens or loses its leader) reads 2. Through out_diverged, the number of
 * times its log was found to differ from its leader's and was repaired from
 * the leader (its log cut back to the first event that differed or was
 * lost, and the leader's events from there pulled). 0; -1;
 * -8. */
ORV_API int32_t orv_redex_replication_status(OrvRedexHandle* redex, const char* name, int32_t* out_role,
                                            uint64_t* out_diverged);
/* ---- Redex greedy cache and data gravity -------------------------------- *
 * The greedy cache keeps copies of the channel events `mesh` receives in
 * in-memory channels "duzarirad/greedy/<key as 4 hex digits>" of the
 * manager, within byte caps and an I/O budget, and announces the chains it
 * holds through the node. Only channel publishes are offered to it: data on
 * a point-to-point stream and RPC requests and replies are not. The key is
 * the low 16 bits of the channel's name hash, so channels whose keys agree,
 * and one channel from several publishers, share one cached copy (its chain
 * tag names the publisher whose event admitted it). A channel's bytes count
 * the payload bytes appended since it was admitted, not what its log still
 * holds (each log keeps at most per_channel_cap_bytes); when their total
 * passes total_cap_bytes the channels admitted first leave the cache, later
 * events not changing that order. An evicted channel's chain tag is
 * withdrawn, but its in-memory channel stays open in the manager with what
 * it held. Closing one of these channels through the manager (an open of
 * its name, then orv_redex_file_close) ends its caching: the cache keeps
 * counting it, later events for it are not stored, and no counter says so;
 * read them, do not close them. Blob references in cached events are counted
 * (blob_pulls_admitted_total and blob_pulls_rejected_total) but neither face
 * attaches a blob adapter, so no blob is prefetched.
 * cache_hits_total, serve_count_total, io_budget_used_bytes and
 * admit_rejected_total{reason="capacity"} are reported and stay 0. The mesh
 * reference is consumed whatever the result. `config_json` may be NULL or ""
 * (all defaults); otherwise one JSON object (or the array of its members in
 * this order), null meaning the default, unknown members ignored:
 *   scopes                    array of strings a publisher's "scope:" tag
 *                             must name one of, read from the announcement
 *                             of the node that sent the event (default:
 *                             none asked)
 *   proximity_max_rtt_ms      > 0 (default 200)
 *   per_channel_cap_bytes     >= 1048576 (default 104857600)
 *   total_cap_bytes           >= per_channel_cap_bytes (default 10 GiB)
 *   bandwidth_budget_fraction in (0, 1] (default 0.25)
 *   nic_peak_bytes_per_s      0 or absent: 125000000
 *   observer_inflight_cap     events in admission at once; 0 counts as 1;
 *                             at most 2305843009213693951 (default 1024)
 *   intent_match              "any_of_local_capabilities" (default),
 *                             "strict" or "disabled"
 *   colocation_policy         "soft_preference" (default),
 *                             "strict_required" or "ignore"
 * A second enable while one is installed changes nothing and returns 0;
 * disable, then enable, to reconfigure. A mesh node that was shut down is
 * not refused: the cache is installed and sees no events. 0; -1 (redex or
 * mesh NULL); -8; -2 config not UTF-8; -3 not such a document; -103 a value
 * refused (nothing installed). */
ORV_API int32_t orv_redex_enable_greedy_duzarirad(OrvRedexHandle* redex, MeshNodeRef* mesh, const char* config_json);
/* Removes the greedy cache (no-op without one); its channels stay open in
 * the manager. 0; -1; -8. */
ORV_API int32_t orv_redex_disable_greedy_duzarirad(OrvRedexHandle* redex);
/* Channels the greedy cache holds now (0 for NULL, freed, or no cache). */
ORV_API uint64_t orv_redex_greedy_cached_channel_count(OrvRedexHandle* redex);
/* The greedy cache's metrics in Prometheus text format; "" without a cache;
 * NULL for a NULL or freed handle. Release with orv_free_string. */
ORV_API char* orv_redex_greedy_prometheus_text(OrvRedexHandle* redex);
/* Data gravity on the installed greedy cache: heat per cached chain,
 * published through `mesh` every tick. `config_json` as above, members:
 *   enabled                      true/false (default true)
 *   emit_threshold_ratio         1.01 to 10 (default 2)
 *   decay_half_life_secs         > 0 (default 1800)
 *   tick_interval_ms             > 0 (default 500)
 *   normalization_reference_rate >= 1.5 (default 1000)
 * A later call replaces the policy, resets the heat and restarts the tick.
 * The mesh reference is consumed whatever the result. 0; -1; -8; -2; -3;
 * -103 a value refused or no greedy cache installed. */
ORV_API int32_t orv_redex_enable_gravity_for_greedy(OrvRedexHandle* redex, MeshNodeRef* mesh,
                                                    const char* config_json);
/* Stops data gravity; the greedy cache keeps running. 0; -1; -8. */
ORV_API int32_t orv_redex_disable_gravity_for_greedy(OrvRedexHandle* redex);

/* The node's 32-byte entity id. 0; -1; -8. */
ORV_API int32_t orv_mesh_entity_id(OrvMeshHandle* handle, uint8_t out_entity_id[32]);
/* The node id; 0 for a NULL or closed handle. */
ORV_API uint64_t orv_mesh_node_id(OrvMeshHandle* handle);
/* The node's static public key (the key peers connect with) as 64 lower-case
 * hex digits, released with orv_free_string. 0; -1; -8. */
ORV_API int32_t orv_mesh_public_key_hex(OrvMeshHandle* handle, char** out_text, size_t* out_length);

/* Answers the handshake of the peer whose node id is `peer_node_id` (before
 * start) and hands out the address its first message came from ("ip:port",
 * released with orv_free_string). Three attempts of 5 s at most. 0; -1; -8;
 * -111 (time-out and other connection failures); -114 (started node, and
 * other failures). */
ORV_API int32_t orv_mesh_accept(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_addr, size_t* out_len);
/* Runs the handshake with the peer at `peer_addr` ("ip:port") whose static
 * public key is `peer_public_key_hex` and whose node id is `peer_node_id`
 * (a started peer answers no direct handshake: see above). 0; -1; -8; -2
 * (a text not UTF-8); -111 (a malformed address or key, or a connection
 * failure); -114. */
ORV_API int32_t orv_mesh_connect(OrvMeshHandle* handle, const char* peer_addr, const char* peer_public_key_hex,
                                 uint64_t peer_node_id);
/* Takes up to `limit` received events from inbound shard `shard_id` (events
 * of stream s wait on shard s % num_shards) and hands them out as a JSON
 * array of {"id","payload_b64","insertion_ts","shard_id"}, oldest first,
 * released with orv_free_string. Taking removes them. A shard holds at most
 * 65536 events and 64 MiB of payload; what arrives beyond that is dropped
 * and counted in its stream's inbound_dropped (orv_mesh_stream_stats).
 * 0; -1; -8; -99. */
ORV_API int32_t orv_mesh_recv_shard(OrvMeshHandle* handle, uint16_t shard_id, uint32_t limit, char** out_json,
                                    size_t* out_len);
/* -- Mesh channels: registration, subscription, publish --
 * Status codes besides the shared ones: -115 an invalid channel name, a value
 * the channel layer refuses, or a failed request or publish; -116 the
 * publisher refused the subscription as unauthorized; -121 a token that is
 * not 169 bytes. A node without registered channels refuses every
 * subscription; a subscription to a name it has not registered is refused
 * (-115). */
/* Registers (or replaces) a channel from a JSON object, or an array of the
 * values in key order: name (required), visibility ("subnet-local",
 * "parent-visible", "exported", "global"), reliable, require_token,
 * token_roots (64-hex-digit entity ids; present, even empty, turns token
 * enforcement on), priority (0..255), max_rate_pps (u32), publish_caps,
 * subscribe_caps (capability filters). "reliable" is kept with the
 * channel; it does not make a publish reliable (orv_mesh_publish's options
 * do). Does not block. 0; -1; -2; -3; -8; -115. */
ORV_API int32_t orv_mesh_register_channel(OrvMeshHandle* handle, const char* config_json);
/* Registers (or replaces) the channel `name` with the visibility code 0
 * "global", 1 "parent-visible", 2 "exported" or 3 "subnet-local" and every
 * other setting at its default (not reliable, no token, priority 0, no rate
 * cap, no capability filters). Does not block. 0 registered; 99 on every
 * failure (a NULL argument, a code of 4 or more, a name that is not UTF-8 or
 * not a valid channel name, a closed handle), with nothing registered. */
ORV_API int32_t orv_register_channel(OrvMeshHandle* handle, const char* name, uint32_t visibility);
/* Asks the publisher to add (remove) this node on the channel and waits for
 * its answer (5 s over 3 sends at most). 0; -1; -2; -8; -115; -116. */
ORV_API int32_t orv_mesh_subscribe_channel(OrvMeshHandle* handle, uint64_t publisher_node_id, const char* channel);
ORV_API int32_t orv_mesh_unsubscribe_channel(OrvMeshHandle* handle, uint64_t publisher_node_id, const char* channel);
/* The same presenting one 169-byte permission token; first proves this
 * node's identity to the publisher, once per session: a proof that is not
 * answered in time ends the call with -115 before anything is asked. 0; -1;
 * -2; -3 (negative length); -8; -115; -116; -121. */
ORV_API int32_t orv_mesh_subscribe_channel_with_token(OrvMeshHandle* handle, uint64_t publisher_node_id,
                                                      const char* channel, const uint8_t* token, ptrdiff_t token_len);
/* Sends the payload to every current subscriber of the channel and hands out
 * the report {"attempted":N,"delivered":M,"errors":[{"node_id":..,
 * "message":".."}]} (released with orv_free_string). options_json may be
 * NULL: {"reliability":"fire_and_forget"|"reliable","on_failure":
 * "best_effort"|"fail_fast"|"collect","max_inflight":32}, the first value
 * the default whatever the channel was registered with. A payload over
 * 8104 bytes fails at every subscriber. 0; -1; -2; -3; -8; -99; -115 (also
 * best_effort with every subscriber failed). */
ORV_API int32_t orv_mesh_publish(OrvMeshHandle* handle, const char* channel, const uint8_t* payload,
                                 ptrdiff_t payload_len, const char* options_json, char** out_json, size_t* out_len);
/* -- end of mesh channels -- */

/* ---- Mesh streams and stream inboxes ------------------------------------
 *
 * A stream is an ordered flow of events to one connected peer, named by the
 * peer's node id and a 64-bit stream id of the caller's choosing. Opening is
 * local (no packet) and idempotent; each open makes a new handle, released
 * on its own with orv_mesh_stream_free, which never closes the stream.
 * Options (NULL: all defaults) are a JSON object or a three-value array:
 *   {"reliability": "fire_and_forget" | "reliable",
 *    "window_bytes": send credit in bytes (65536; 0 = unbounded),
 *    "fairness_weight": 0..255 (0 and 1 both mean 1)}
 * Codes besides the shared ones: -109 the stream id already has an inbox;
 * -111 no session with the peer; -112 backpressure (no credit or window
 * for the batch, nothing sent); -113 the stream is not connected (closed,
 * reopened, or no session); -114 an unknown reliability text, or another
 * send failure; -117 the peer's session was replaced since the open (open
 * the stream again); -118 an event over 8104 bytes (nothing sent; its size
 * and 8104 are written to the two optional out-arguments).
 *
 * Streams and inboxes are served by the node's loops, which run only in the
 * process that built the node. In a child after fork() every function given
 * a stream or inbox handle of the parent answers -12 (0 where it returns no
 * status), and orv_mesh_stream_free and orv_mesh_stream_inbox_free leave the
 * handle as it is. */
typedef struct OrvMeshStreamHandle OrvMeshStreamHandle;
typedef struct OrvMeshStreamInboxHandle OrvMeshStreamInboxHandle;
/* 0; -1; -2; -3; -8; -111; -114. */
ORV_API int32_t orv_mesh_open_stream(OrvMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                     const char* options_json, OrvMeshStreamHandle** out_stream);
/* Closes the stream and releases the handle. 0 (also when there was nothing
 * to close); -1; -8; -113 the stream was reopened; -117 the session was
 * replaced (the current stream stays open in both cases). */
ORV_API int32_t orv_mesh_close_stream(OrvMeshStreamHandle* stream);
ORV_API void orv_mesh_stream_free(OrvMeshStreamHandle* stream);
/* One stream's counters as a JSON object (tx_seq, rx_seq, inbound_pending,
 * last_activity_ns, active, backpressure_events, tx_credit_remaining,
 * tx_window, credit_grants_received, credit_grants_sent, inbound_dropped,
 * tx_given_up), or "null". backpressure_events counts the sends refused
 * for lack of credit (each re-check of a retry too); a refusal by a
 * reliable stream's own window (-112 as well) is not counted.
 * inbound_dropped counts the events received on the stream that were lost
 * because the inbound shard or the stream inbox waiting for them was full;
 * the sender was told they arrived. tx_given_up
 * counts the events this side sent on a reliable stream whose packets it
 * gave up retransmitting after their attempts went unanswered; the send
 * that took them had succeeded, and a copy already on its way may still
 * reach a peer that was only slow. */
ORV_API int32_t orv_mesh_stream_stats(OrvMeshHandle* handle, uint64_t peer_node_id, uint64_t stream_id,
                                      char** out_json, size_t* out_len);
/* Every event arriving on `stream_id`, from any peer, goes to the inbox
 * (capacity 0 counts as 1; a full inbox drops and counts) until it is
 * closed. 0; -1; -8; -109. */
ORV_API int32_t orv_mesh_open_stream_inbox(OrvMeshHandle* handle, uint64_t stream_id, uint32_t capacity,
                                           OrvMeshStreamInboxHandle** out_inbox);
/* 1 with the sender's node id and the event (released with orv_free_bytes;
 * an empty event is NULL and 0); 0 when none came within the time-out or
 * the inbox is closed; -1; -8. */
ORV_API int32_t orv_mesh_stream_inbox_recv(OrvMeshStreamInboxHandle* inbox, uint32_t timeout_ms,
                                           uint64_t* out_peer_node_id, uint8_t** out_data, size_t* out_len);
ORV_API int32_t orv_mesh_stream_inbox_close(OrvMeshStreamInboxHandle* inbox);
ORV_API uint64_t orv_mesh_stream_inbox_dropped(OrvMeshStreamInboxHandle* inbox);
ORV_API void orv_mesh_stream_inbox_free(OrvMeshStreamInboxHandle* inbox);
/* Sends a batch (count events as pointer and length arrays; copied before
 * sending). orv_mesh_send refuses backpressure at once; _with_retry retries
 * it max_retries times (5 ms doubling to 200 ms); _blocking 4096 times.
 * 0; -1 (also a negative length); -8; -10 the stream belongs to another
 * node; -112; -113; -114; -117; -118. */
ORV_API int32_t orv_mesh_send(OrvMeshStreamHandle* stream, const uint8_t* const* events, const ptrdiff_t* lengths,
                              size_t count, OrvMeshHandle* mesh, size_t* out_event_size, size_t* out_limit);
ORV_API int32_t orv_mesh_send_with_retry(OrvMeshStreamHandle* stream, const uint8_t* const* events,
                                         const ptrdiff_t* lengths, size_t count, uint32_t max_retries,
                                         OrvMeshHandle* mesh, size_t* out_event_size, size_t* out_limit);
ORV_API int32_t orv_mesh_send_blocking(OrvMeshStreamHandle* stream, const uint8_t* const* events,
                                       const ptrdiff_t* lengths, size_t count, OrvMeshHandle* mesh,
                                       size_t* out_event_size, size_t* out_limit);
/* ---- end of mesh streams ---- */

/* ---- Mesh announcements and node search --------------------------------- */

/* Announces the capability document (an object or positional array of
 * "hardware", "software", "models", "tools", "tags", "limits") as the node's
 * capability set and waits for the announcement to complete. Tags with a
 * reserved prefix are left out, except "scope:subnet-local" and non-empty
 * "scope:tenant:" and "scope:region:" tags. 0; -1; -2; -3 the document is
 * refused (an unknown modality too); -8; -128 the node's announce failed
 * (its announce lock was not obtained in time, or the announcement does not
 * fit one packet). Blocks on the mesh runtime. On a node already shut down
 * it still answers 0: the announcement is indexed at the node itself and
 * sent to no one. */
ORV_API int32_t orv_mesh_announce_capabilities(OrvMeshHandle* handle, const char* capabilities_json);
/* Node ids whose indexed capabilities match the filter document
 * ({"require_tags","require_models","require_tools","min_memory_gb",
 * "require_gpu","gpu_vendor","min_vram_gb","min_context_length",
 * "require_modalities"}), as a JSON array ascending, released with
 * orv_free_string. A quick search of the index: "require_models" and
 * "require_tools" match a node offering any one of the ids, and
 * "min_context_length" and "require_modalities" are not looked at. The
 * scope document is {"kind", "tenant", "tenants",
 * "region", "regions"}. Local and non-blocking. 0; -1; -2; -3 a document is
 * refused; -8; -12 the scope's kind is unknown or lacks its value. */
ORV_API int32_t orv_mesh_find_nodes(OrvMeshHandle* handle, const char* filter_json, char** out_json,
                                    size_t* out_len);
ORV_API int32_t orv_mesh_find_nodes_scoped(OrvMeshHandle* handle, const char* filter_json, const char* scope_json,
                                           char** out_json, size_t* out_len);
/* The best node for the requirement document ({"filter", "prefer_more_memory",
 * "prefer_more_vram", "prefer_faster_inference", "prefer_loaded_models"},
 * weights clamped to [0, 1]); ties go to the lowest id. A node meeting the
 * whole filter always wins; when no candidate of the quick search of
 * orv_mesh_find_nodes meets it, the best-scoring candidate is given all the
 * same. *out_found is 1 and *out_node_id set when there was a candidate,
 * else 0 and the id untouched. Status codes as orv_mesh_find_nodes. */
ORV_API int32_t orv_mesh_find_best_node(OrvMeshHandle* handle, const char* requirement_json, uint64_t* out_node_id,
                                        int32_t* out_found);
ORV_API int32_t orv_mesh_find_best_node_scoped(OrvMeshHandle* handle, const char* requirement_json,
                                               const char* scope_json, uint64_t* out_node_id, int32_t* out_found);

/* ---- Mesh NAT traversal ------------------------------------------------- */

/* Cumulative traversal counters, filled by orv_mesh_traversal_stats_v2.
 * punches_failed is attempted minus succeeded (never below 0);
 * port_mapping_external is a NUL-terminated address text, all zero when
 * there is none. Port mapping is not built: its fields stay 0. */
typedef struct OrvTraversalStatsV2 {
  uint64_t punches_attempted;
  uint64_t punches_succeeded;
  uint64_t punches_failed;
  uint64_t relay_fallbacks;
  uint64_t punch_timeouts;
  uint64_t punch_rejections;
  uint64_t rendezvous_no_relay;
  uint64_t upgrades_attempted;
  uint64_t upgrades_succeeded;
  uint64_t upgrades_deferred_busy;
  uint64_t port_mapping_renewals;
  uint8_t port_mapping_active;
  char port_mapping_external[64];
} OrvTraversalStatsV2;

/* The node's NAT class ("unknown", "open", "cone", "symmetric"), a peer's
 * advertised class, and the node's reflex address ("ip:port", empty when it
 * has none), released with orv_free_string. 0; -1; -8. */
ORV_API int32_t orv_mesh_nat_type(OrvMeshHandle* handle, char** out_text, size_t* out_len);
ORV_API int32_t orv_mesh_peer_nat_type(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_text,
                                       size_t* out_len);
ORV_API int32_t orv_mesh_reflex_addr(OrvMeshHandle* handle, char** out_text, size_t* out_len);
/* The address at which the peer sees this node. Blocks on the mesh runtime
 * (at most the 3 s probe time-out). 0; -1; -8; -130 to -137 by the
 * traversal error kind (-130 reflex time-out, -131 peer not reachable, -132
 * transport, ...). */
ORV_API int32_t orv_mesh_probe_reflex(OrvMeshHandle* handle, uint64_t peer_node_id, char** out_text,
                                      size_t* out_len);
/* One classification sweep over every connected peer; 0 whatever it found
 * (fewer than two answers, or an override in place, change nothing). Blocks
 * on the mesh runtime. 0; -1; -8. */
ORV_API int32_t orv_mesh_reclassify_nat(OrvMeshHandle* handle);
/* Forces the reflex address ("ip:port") and the class "open" until cleared;
 * clearing gives "unknown" and no address until the next sweep. 0; -1; -2;
 * -8; -110 not a socket address. */
ORV_API int32_t orv_mesh_set_reflex_override(OrvMeshHandle* handle, const char* external);
ORV_API int32_t orv_mesh_clear_reflex_override(OrvMeshHandle* handle);
/* Each out pointer may be null. 0; -1 (null handle); -8. */
ORV_API int32_t orv_mesh_traversal_stats(OrvMeshHandle* handle, uint64_t* out_punches_attempted,
                                         uint64_t* out_punches_succeeded, uint64_t* out_relay_fallbacks);
ORV_API int32_t orv_mesh_traversal_stats_v2(OrvMeshHandle* handle, OrvTraversalStatsV2* out_stats);
/* A session with a peer known by node id: to its advertised address, by a
 * hole punch that `coordinator` (a connected node) arranges, or routed
 * through the coordinator when nothing direct works. The _auto form picks
 * the coordinator itself (-133 when it finds none). The key is 64 hex
 * digits. Blocks on the mesh runtime. 0; -1; -2; -8; -111 a bad key;
 * -130 to -137 by the traversal error kind. */
ORV_API int32_t orv_mesh_connect_direct(OrvMeshHandle* handle, uint64_t peer_node_id, const char* peer_public_key_hex,
                                        uint64_t coordinator);
ORV_API int32_t orv_mesh_connect_direct_auto(OrvMeshHandle* handle, uint64_t peer_node_id,
                                             const char* peer_public_key_hex);

/* ---- Mesh blob adapter and blob transfer --------------------------------
 *
 * A mesh blob adapter keeps blobs in a Redex manager, one channel per chunk
 * ("duzarirad/blob/" and the 64 hex digits of the chunk's BLAKE3). It is
 * private to the host (not in the adapter registry). References are encoded
 * BlobRef bytes. The store, fetch, exists and publish calls block on the
 * library's blob runtime. A NULL data pointer is the empty payload, whatever
 * the length says. Status: 0; -1 a required pointer is NULL or the handle
 * is closed; -2 the URI is not UTF-8; -3 a negative length; otherwise the
 * blob codes above
 * (-110 reference not decodable, -113, -114, -115, -116, -118, -119, -120).
 * Buffers are released with orv_blob_free_buffer; an empty blob is NULL with
 * length 0. The Redex handle may be freed once the adapter exists.
 *
 * Overflow settings are a JSON object with any of "enabled",
 * "high_water_ratio", "low_water_ratio", "max_pushes_per_tick", "scope"
 * ("node", "zone", "region" or "mesh", any case) and "tick_interval_ms", or
 * an array of up to six values in that order; "" (and, for
 * orv_mesh_blob_adapter_new, NULL) gives the defaults with overflow off. A
 * zero tick interval or a low-water ratio above the high-water ratio is
 * refused. The settings are stored and reported; nothing acts on them yet.
 * The overflow getters and setters return -1 for a NULL or closed handle;
 * set_overflow_config returns -1 for NULL text, -2 for non-UTF-8 text and
 * -3 for a refused document.
 *
 * Blob transfer: orv_serve_blob_transfer installs the node's transfer engine
 * over an adapter (needed to serve and to fetch; a second call keeps the
 * engine and serves from the adapter given last). orv_fetch_blob fetches the
 * chunk `hash` (32 bytes) from `holder_id`; orv_fetch_blob_discovered asks
 * the connected peers in turn, 10 seconds each. Both block on the mesh
 * runtime; the result is released with orv_free_bytes. Status: 0; -200 not
 * found (holder lacks it, or no answer within 30 seconds); -201 content does
 * not match the hash; -202 discovered: no connected peer served it (or none
 * is connected); -203 cancelled; -204 a NULL argument; -205 a closed handle;
 * -206 no engine installed; -207 any other failure; -208 an internal
 * failure.
 *
 * An adapter writes its manager's event log and waits on the blob runtime
 * of the process that made it. In a child after fork() every function given
 * the parent's adapter answers -12 (NULL where it returns a text), and
 * orv_mesh_blob_adapter_free leaves it as it is: a store there would take
 * sequence numbers the parent hands out again. The blob-transfer and
 * directory functions given the parent's mesh node or adapter answer -12
 * too, and orv_mesh_blob_adapter_new given the parent's manager NULL. */
typedef struct OrvMeshBlobAdapterHandle OrvMeshBlobAdapterHandle;

/* NULL on any failure (NULL or non-UTF-8 argument, refused overflow
 * document, closed Redex handle). */
ORV_API OrvMeshBlobAdapterHandle* orv_mesh_blob_adapter_new(OrvRedexHandle* redex, const char* adapter_id,
                                                            int32_t persistent, const char* overflow_json);
ORV_API void orv_mesh_blob_adapter_free(OrvMeshBlobAdapterHandle* handle);
ORV_API int32_t orv_mesh_blob_adapter_store(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref, int64_t ref_len,
                                            const uint8_t* data, int64_t data_len);
ORV_API int32_t orv_mesh_blob_adapter_fetch(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref, int64_t ref_len,
                                            uint8_t** out_ptr, int64_t* out_len);
ORV_API int32_t orv_mesh_blob_adapter_exists(OrvMeshBlobAdapterHandle* handle, const uint8_t* ref, int64_t ref_len,
                                             int32_t* out_exists);
/* Stores `data` as a Small blob under `uri` (scheme exactly "mesh", else
 * -116) and hands out the encoded reference. */
ORV_API int32_t orv_mesh_blob_adapter_publish(OrvMeshBlobAdapterHandle* handle, const char* uri, int64_t uri_len,
                                              const uint8_t* data, int64_t data_len, uint8_t** out_ptr,
                                              int64_t* out_len);
/* Release with orv_free_string; NULL for a NULL or closed handle. */
ORV_API char* orv_mesh_blob_adapter_prometheus_text(OrvMeshBlobAdapterHandle* handle);
ORV_API int32_t orv_mesh_blob_adapter_overflow_enabled(OrvMeshBlobAdapterHandle* handle);
ORV_API int32_t orv_mesh_blob_adapter_overflow_active(OrvMeshBlobAdapterHandle* handle);
ORV_API char* orv_mesh_blob_adapter_overflow_config(OrvMeshBlobAdapterHandle* handle);
ORV_API int32_t orv_mesh_blob_adapter_set_overflow_enabled(OrvMeshBlobAdapterHandle* handle, int32_t enabled);
ORV_API int32_t orv_mesh_blob_adapter_set_overflow_config(OrvMeshBlobAdapterHandle* handle, const char* json);

/* Serves the adapter's chunks to peers: installs the node's transfer engine
 * over `adapter`; a later call serves from the adapter given last. */
ORV_API int32_t orv_serve_blob_transfer(OrvMeshHandle* node, OrvMeshBlobAdapterHandle* adapter);
/* Fetches the chunk `hash` from `holder_id` into a new buffer. */
ORV_API int32_t orv_fetch_blob(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* hash, uint8_t** out_ptr,
                               size_t* out_len);
/* Fetches the chunk `hash` from whichever connected peer serves it. */
ORV_API int32_t orv_fetch_blob_discovered(OrvMeshHandle* node, const uint8_t* hash, uint8_t** out_ptr,
                                          size_t* out_len);

/* Directory trees. orv_store_dir stores the tree at `root` (links below it
 * recorded, not followed, their targets not checked; a root that is itself a
 * link is followed; FIFOs, sockets and devices left out) through the adapter
 * and hands out the encoded BlobRef of its manifest, the directory token
 * (released with orv_free_bytes). A tree with a name or link target that is
 * not UTF-8 is refused (-209). orv_fetch_dir fetches the tree the token
 * names from `holder_id` (the node needs an engine: orv_serve_blob_transfer)
 * into `dest`, built in a hidden sibling and swapped in only when complete;
 * the count outputs may be NULL and get the number of file entries written
 * (a manifest naming one path twice counts it twice) and their bytes. The
 * manifest is fetched before `dest` is looked at, so a failure to get it is
 * reported first. orv_dir_manifest_read hands out the manifest as JSON
 * (released with orv_free_string), whatever its version. All three block on
 * the mesh runtime. Status: 0; -200 to -208 as for orv_fetch_blob; -209 a
 * negative token length, bytes that are no encoded BlobRef, or a path that
 * is not UTF-8 (the argument, or a name or link target in the tree stored);
 * -210 a manifest that does not decode, has a version other than 1 or a
 * file entry without a reference (bytes after its last entry are ignored);
 * -211 the destination has no last name ("", "/", "..", "a/.."), or a
 * manifest path or link would reach outside the tree (a stored link to
 * /etc/passwd or ../x makes every fetch of its tree fail so); -213 a
 * file-system failure (also a destination ending in "/.", which cannot be
 * renamed). */
ORV_API int32_t orv_store_dir(OrvMeshBlobAdapterHandle* adapter, const char* root, uint8_t** out_ptr,
                              size_t* out_len);
ORV_API int32_t orv_fetch_dir(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* token, int64_t token_len,
                              const char* dest, uint64_t* out_files_written, uint64_t* out_bytes_written);
ORV_API int32_t orv_dir_manifest_read(OrvMeshHandle* node, uint64_t holder_id, const uint8_t* token,
                                      int64_t token_len, char** out_json, size_t* out_len);

/* Islands. The criteria document (GangCriteriaJson) is an object, or an
 * array in field order, of: "tags_all", "tags_any" (string arrays),
 * "tag_groups_all" (array of string arrays: the host carries at least one
 * of each group, as a tag it announced or a key derived from its
 * capabilities such as "model:<id>" or "tool:<id>"), "region" (string or null),
 * "min_units" (0 to 2^64-1), "max_load" (number or null),
 * "max_p50_latency_us" (0 to 2^32-1 or null), "require_all", "require_any"
 * (string arrays), "selection" ("least_loaded", "pack", "load_band",
 * "lowest_id" or null), "load_band_target" (number or null, default 0.5),
 * "prefer_capability" (string or null); every field may be absent.
 * Matching is local: *out_count gets the number of matches and the first
 * min(capacity, count) ids, best first, go to out_ids when it is not NULL.
 * 0; -1; -2; -8; -140 the document is refused. */
ORV_API int32_t orv_mesh_match_islands(OrvMeshHandle* handle, const char* criteria_json, uint64_t* out_ids,
                                       size_t capacity, size_t* out_count);
/* Reserves, best first, the first matching island this node can win until
 * until_unix_us. "Won" is this node's own verdict, not agreed across the
 * mesh: two nodes reserving one free island at about the same time both win.
 * A hold lapses 30 s after its last record whatever until_unix_us says:
 * reserve again within 30 s to keep it. Both outputs are 0 after every
 * status but -1; on a claim *out_found is 1 and *out_island its id. 0; -1;
 * -2; -8; -140; -111 a
 * reservation failed (connection kind); -114 any other failure. Blocks on
 * the mesh runtime. */
ORV_API int32_t orv_mesh_claim_island(OrvMeshHandle* handle, const char* criteria_json, uint64_t until_unix_us,
                                      uint32_t* out_found, uint64_t* out_island);
/* *out_outcome: 0 won, 1 lost (not written on failure). Release answers
 * lost at once when this node is not the island's holder. 0; -1; -8; -111;
 * -114. Block on the mesh runtime. */
ORV_API int32_t orv_mesh_reserve_island(OrvMeshHandle* handle, uint64_t island, uint64_t until_unix_us,
                                        uint32_t* out_outcome);
ORV_API int32_t orv_mesh_release_island(OrvMeshHandle* handle, uint64_t island, uint32_t* out_outcome);
/* Publishes this node's island from an IslandRecordJson object, or an array
 * in field order, of "id" (required, 0 to 2^64-1), "units" (integers 0 to
 * 2^32-1, taken as a set), "capabilities" (strings), "load" (number, 0.0),
 * "p50_latency_us" (0 to 2^32-1, 0); null refused for each. The host is
 * always this node. *out_peer_count (may be NULL) gets the number of peers
 * it was sent to. 0; -1; -2; -8; -140; -111; -114. Blocks on the mesh
 * runtime. */
ORV_API int32_t orv_mesh_publish_island_topology(OrvMeshHandle* handle, const char* record_json,
                                                 uint64_t* out_peer_count);
/* ---- Fold-query and aggregator-registry clients -------------------------
 * Clients of the "fold.query" and "aggregator.registry" services of another
 * mesh node. Every call blocks on the mesh runtime (a call from a thread of
 * one of the library's runtimes ends the process). These exports write a
 * positive status through their `status` pointer:
 *    0 success
 *    1 transport: the call produced no reply (no route or session, deadline
 *      passed, the target's server refused, cancelled)
 *    2 codec: the request or the reply could not be encoded or decoded, or
 *      the reply was not the kind the operation expects (a text of the reply
 *      that holds a NUL character is answered with the NUL written escaped,
 *      as JSON writes every control character)
 *    3 unknown template   4 duplicate group name   5 spawn rejected
 *    6 daemon is read-only (no spawn handler)   7 unknown fold kind
 *    8 unknown group   9 scale rejected   10 no scaler   11 unauthorized
 *   99 null or closed handle (registry: also a null or non-UTF-8 text)
 * The text of the last failure stays on the client (..._last_error_detail);
 * successes leave it. A client keeps its node alive: freeing the mesh handle
 * first is fine. _free returns at once while calls wait on the network
 * (they finish and write their status); later calls through the pointer
 * answer 99 or do nothing; a second free does nothing. Texts handed out are
 * released with orv_free_string. A client's calls run on its node's loops,
 * which run only in the process that built the node: in a child after
 * fork() a call given a client of the parent writes -12 as its status (and
 * the calls with no status do nothing), and its free leaves it as it is. */
typedef struct OrvFoldQueryClientHandle OrvFoldQueryClientHandle;
typedef struct OrvRegistryClientHandle OrvRegistryClientHandle;

/* A client with a cache time-to-live of 5 s and a deadline of 3 s; NULL when
 * the mesh handle is NULL or closed. */
ORV_API OrvFoldQueryClientHandle* orv_fold_query_client_new(OrvMeshHandle* mesh);
ORV_API void orv_fold_query_client_free(OrvFoldQueryClientHandle* client);
/* 0 restores the default of 3000 ms. For calls that start afterwards. */
ORV_API void orv_fold_query_client_set_deadline(OrvFoldQueryClientHandle* client, uint64_t deadline_ms);
/* 0 turns the cache off (no lookup, no store; entries stay). */
ORV_API void orv_fold_query_client_set_ttl(OrvFoldQueryClientHandle* client, uint64_t ttl_ms);
ORV_API void orv_fold_query_client_invalidate_cache(OrvFoldQueryClientHandle* client);
/* Drops every cached fold kind of `target_node_id`. */
ORV_API void orv_fold_query_client_invalidate_target(OrvFoldQueryClientHandle* client, uint64_t target_node_id);
/* The latest summaries of `fold_kind` on the target as a JSON array
 * ([{"fold_kind":..,"source_subnet":"global","generation":..,"buckets":
 * [{"name":..,"count":..}]}]), from the cache while its entry is younger
 * than the time-to-live. NULL on failure; a NULL status returns NULL and
 * does nothing. */
ORV_API char* orv_fold_query_client_query_latest(OrvFoldQueryClientHandle* client, uint64_t target_node_id,
                                                 uint16_t fold_kind, int32_t* status);
/* The same freshly computed by the target; never reads or fills the cache. */
ORV_API char* orv_fold_query_client_query_summarize_now(OrvFoldQueryClientHandle* client, uint64_t target_node_id,
                                                        uint16_t fold_kind, int32_t* status);
/* A copy of the last failure's text, or NULL (none yet, NULL or closed). */
ORV_API char* orv_fold_query_last_error_detail(OrvFoldQueryClientHandle* client);

/* A client with a deadline of 3 s; NULL when the mesh handle is NULL or
 * closed. */
ORV_API OrvRegistryClientHandle* orv_registry_client_new(OrvMeshHandle* mesh);
ORV_API void orv_registry_client_free(OrvRegistryClientHandle* client);
/* 0 restores the default of 3000 ms. */
ORV_API void orv_registry_client_set_deadline(OrvRegistryClientHandle* client, uint64_t deadline_ms);
/* The target's groups as a JSON array of {"name":..,
 * "group_seed_fingerprint_hex":..,"replicas":[{"generation":..,"healthy":..,
 * "diagnostic":..|null,"placement_node_id":..|null}]}. NULL on failure; a
 * NULL status returns NULL and does nothing. */
ORV_API char* orv_registry_client_list(OrvRegistryClientHandle* client, uint64_t target_node_id, int32_t* status);
/* The spawned group as one such JSON object; `status` may be NULL. */
ORV_API char* orv_registry_client_spawn(OrvRegistryClientHandle* client, uint64_t target_node_id,
                                        const char* template_name, const char* group_name, uint8_t replica_count,
                                        int32_t* status);
/* 1 the group was found and removed, 0 no group matched, -1 failure;
 * `status` may be NULL. */
ORV_API int32_t orv_registry_client_unregister(OrvRegistryClientHandle* client, uint64_t target_node_id,
                                               const char* group_name, int32_t* status);
ORV_API char* orv_registry_last_error_detail(OrvRegistryClientHandle* client);

/* ---- Tasks, memories, workflows (the database models) ------------------- */

/* Each model keeps its state as a fold over one event-log channel of a
 * manager ("daduzo/tasks", "daduzo/memories", "daduzo/workflow"). A mutator
 * appends one event and returns its sequence number at once; the state
 * changes when the model's fold reaches the event, so a caller that must
 * read its own write waits first (wait_for_seq, or wait_for_token with the
 * adapter's origin hash and the sequence number).
 *
 * Status codes besides the shared ones: 1 a wait or watch timed out (or a
 * token poll found the write not yet applied); 2 the watch has ended;
 * -101 the model failed (open, append, a closed adapter, a snapshot);
 * -102 an OrvDb operation failed; -104 a token of another origin; -105 too
 * many token waits at once; -106 the fold stopped before the sequence;
 * -107 the token's write can never be applied (the channel lacks an event
 * before it: a record found corrupt when the channel was opened, or one no
 * longer held).
 *
 * Opens, wait_for_seq, wait_for_token with a deadline, snapshot-and-watch
 * and watch_next block on the database-and-log runtime and may not be
 * called from one of the library's runtime threads. JSON answers are
 * released with orv_free_string. Handles are freed with their own _free
 * (which waits up to 5 s for calls in flight); afterwards every call on
 * them returns -8. Free does not close: close an adapter before freeing
 * its last handle, or its fold keeps running. A tasks or memories close
 * stops the fold and waits (up to 5 s, not on a runtime thread) until it
 * has let its channel go, so that once the manager and the handles are
 * freed the directory can be opened again at once; -101 when the wait ran
 * out (the fold still stops).
 *
 * Task JSON: {"id":1,"title":"a","status":"pending","created_ns":5,
 * "updated_ns":5}. Memory JSON: {"id":1,"content":"hi","tags":["a","b"],
 * "source":"","created_ns":5,"updated_ns":5,"pinned":false}. Filters are
 * JSON objects (or arrays of the members in order), NULL for none:
 * tasks "status" ("pending"|"completed"), "title_contains",
 * "created_after_ns", "created_before_ns", "updated_after_ns",
 * "updated_before_ns", "order_by" ("id_asc", "id_desc", "created_asc",
 * "created_desc", "updated_asc", "updated_desc"), "limit"; memories
 * "source", "content_contains", "tag", "any_tag", "all_tags", "pinned",
 * the four times, "order_by", "limit". A list without "order_by" comes in
 * no defined order; snapshot-and-watch orders by id when none is given. */
typedef struct OrvTasksAdapterHandle OrvTasksAdapterHandle;
typedef struct OrvMemoriesAdapterHandle OrvMemoriesAdapterHandle;
typedef struct OrvWorkflowAdapterHandle OrvWorkflowAdapterHandle;
typedef struct OrvTasksWatchHandle OrvTasksWatchHandle;
typedef struct OrvMemoriesWatchHandle OrvMemoriesWatchHandle;
typedef struct OrvDbHandle OrvDbHandle;
typedef struct OrvTriggerEngineHandle OrvTriggerEngineHandle;

/* Opens the tasks model on the channel "daduzo/tasks" of `redex` (kept on
 * disk when `persistent` is not 0) and returns once its fold has caught up
 * with the channel. */
ORV_API int32_t orv_tasks_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                       OrvTasksAdapterHandle** out);
/* Stops the model's fold; later writes are refused (-101). The handle
 * still answers until it is freed. */
ORV_API int32_t orv_tasks_adapter_close(OrvTasksAdapterHandle* adapter);
/* Frees the handle; the model goes with its last handle. */
ORV_API void orv_tasks_adapter_free(OrvTasksAdapterHandle* adapter);
/* Appends the creation of task `id` (an existing one is replaced and is
 * pending again); `out_seq` receives the event's sequence number, as for
 * every write below. */
ORV_API int32_t orv_tasks_create(OrvTasksAdapterHandle* adapter, uint64_t id, const char* title, uint64_t now_ns,
                                 uint64_t* out_seq);
/* Appends a new title for task `id`. */
ORV_API int32_t orv_tasks_rename(OrvTasksAdapterHandle* adapter, uint64_t id, const char* new_title,
                                 uint64_t now_ns, uint64_t* out_seq);
/* Appends the completion of task `id`. */
ORV_API int32_t orv_tasks_complete(OrvTasksAdapterHandle* adapter, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
/* Appends the removal of task `id`. */
ORV_API int32_t orv_tasks_delete(OrvTasksAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
/* The tasks that meet `filter` (NULL: every task) as a JSON array. */
ORV_API int32_t orv_tasks_list(OrvTasksAdapterHandle* adapter, const char* filter, char** out_json,
                               uint64_t* out_len);
/* The same answer, ordered by id when the filter names no order, and a
 * watch that hands out each later answer that differs from it. */
ORV_API int32_t orv_tasks_snapshot_and_watch(OrvTasksAdapterHandle* adapter, const char* filter, char** out_json,
                                             uint64_t* out_len, OrvTasksWatchHandle** out_watch);
/* timeout_ms 0 waits without limit. */
ORV_API int32_t orv_tasks_watch_next(OrvTasksWatchHandle* watch, uint32_t timeout_ms, char** out_json,
                                     uint64_t* out_len);
ORV_API void orv_tasks_watch_free(OrvTasksWatchHandle* watch);
/* timeout_ms 0 waits without limit. */
ORV_API int32_t orv_tasks_wait_for_seq(OrvTasksAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
/* deadline_ms 0 looks once without waiting. */
ORV_API int32_t orv_tasks_wait_for_token(OrvTasksAdapterHandle* adapter, uint64_t origin_hash, uint64_t seq,
                                         uint32_t deadline_ms);

/* Opens the memories model on the channel "daduzo/memories" of `redex`,
 * as orv_tasks_adapter_open does. */
ORV_API int32_t orv_memories_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                          OrvMemoriesAdapterHandle** out);
/* Stops the model's fold, as orv_tasks_adapter_close does. */
ORV_API int32_t orv_memories_adapter_close(OrvMemoriesAdapterHandle* adapter);
/* Frees the handle; the model goes with its last handle. */
ORV_API void orv_memories_adapter_free(OrvMemoriesAdapterHandle* adapter);
/* input: {"id":..,"content":"..","tags":[..],"source":"..","now_ns":..} */
ORV_API int32_t orv_memories_store(OrvMemoriesAdapterHandle* adapter, const char* input, uint64_t* out_seq);
/* input: {"id":..,"tags":[..],"now_ns":..} */
ORV_API int32_t orv_memories_retag(OrvMemoriesAdapterHandle* adapter, const char* input, uint64_t* out_seq);
ORV_API int32_t orv_memories_pin(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns, uint64_t* out_seq);
ORV_API int32_t orv_memories_unpin(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns,
                                   uint64_t* out_seq);
ORV_API int32_t orv_memories_delete(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_memories_list(OrvMemoriesAdapterHandle* adapter, const char* filter, char** out_json,
                                  uint64_t* out_len);
ORV_API int32_t orv_memories_snapshot_and_watch(OrvMemoriesAdapterHandle* adapter, const char* filter,
                                                char** out_json, uint64_t* out_len,
                                                OrvMemoriesWatchHandle** out_watch);
ORV_API int32_t orv_memories_watch_next(OrvMemoriesWatchHandle* watch, uint32_t timeout_ms, char** out_json,
                                        uint64_t* out_len);
ORV_API void orv_memories_watch_free(OrvMemoriesWatchHandle* watch);
ORV_API int32_t orv_memories_wait_for_seq(OrvMemoriesAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
ORV_API int32_t orv_memories_wait_for_token(OrvMemoriesAdapterHandle* adapter, uint64_t origin_hash, uint64_t seq,
                                            uint32_t deadline_ms);

/* config: {"origin_hash":N,"persistent":false,"with_tasks":false,
 * "with_memories":false} (or an array of 1 to 4 of these values). */
ORV_API int32_t orv_orvdb_open(OrvRedexHandle* redex, const char* config, OrvDbHandle** out);
ORV_API int32_t orv_orvdb_open_from_snapshot(OrvRedexHandle* redex, const char* config, const uint8_t* snapshot,
                                             uint64_t snapshot_len, OrvDbHandle** out);
/* The bundle bytes; release with orv_orvdb_free_bundle. */
ORV_API int32_t orv_orvdb_snapshot(OrvDbHandle* db, uint8_t** out_ptr, uint64_t* out_len);
ORV_API void orv_orvdb_free_bundle(uint8_t* data, uint64_t len);
ORV_API int32_t orv_orvdb_tasks(OrvDbHandle* db, OrvTasksAdapterHandle** out);
ORV_API int32_t orv_orvdb_memories(OrvDbHandle* db, OrvMemoriesAdapterHandle** out);
/* Stops both models' folds and waits (up to 5 s, not on a runtime thread)
 * until they have let their channels go, so that once the manager and the
 * handles are freed the directory can be opened again at once. -102 when
 * the wait ran out (the folds still stop). */
ORV_API int32_t orv_orvdb_close(OrvDbHandle* db);
ORV_API void orv_orvdb_free(OrvDbHandle* db);

/* Workflow statuses: 0 submitted, 1 running, 2 waiting, 3 blocked, 4 done,
 * 5 failed. try_join kinds: 0 submitted (out_seq), 1 already submitted,
 * 2 pending, 3 failed (the failed shard ids). try_join decides on what the
 * model has folded: a second call before the reduce's submit is folded
 * submits the reduce again, so call again only after
 * orv_workflow_wait_for_seq of the out_seq the first call returned. */
ORV_API int32_t orv_workflow_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                          OrvWorkflowAdapterHandle** out);
ORV_API int32_t orv_workflow_open_from_snapshot(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                const uint8_t* state, uint64_t state_len, uint64_t last_seq,
                                                int32_t has_last_seq, OrvWorkflowAdapterHandle** out);
/* Freeing a workflow handle neither closes the model nor stops its fold:
 * the fold keeps the channel, and so the Redex directory, for the rest of
 * the process (a workflow model has no close). */
ORV_API void orv_workflow_adapter_free(OrvWorkflowAdapterHandle* adapter);
ORV_API int32_t orv_workflow_wait_for_seq(OrvWorkflowAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms);
ORV_API int32_t orv_workflow_submit(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_start(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_wait(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_block(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_complete(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_fail(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_advance(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_retry(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_delete(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_request_cancel(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* out_seq);
ORV_API int32_t orv_workflow_link(OrvWorkflowAdapterHandle* adapter, uint64_t parent, uint64_t child,
                                  uint64_t* out_seq);
ORV_API int32_t orv_workflow_fan_out(OrvWorkflowAdapterHandle* adapter, const ShardGroup* group, uint64_t* out_seq);
ORV_API int32_t orv_workflow_try_join(OrvWorkflowAdapterHandle* adapter, const ShardGroup* group, int32_t* out_kind,
                                      uint64_t* out_seq, uint64_t* failed, uint64_t failed_cap,
                                      uint64_t* out_failed_count);
ORV_API int32_t orv_workflow_get(OrvWorkflowAdapterHandle* adapter, uint64_t id, int32_t* out_found,
                                 uint32_t* out_step, uint32_t* out_status, uint32_t* out_attempts);
ORV_API int32_t orv_workflow_is_cancel_requested(OrvWorkflowAdapterHandle* adapter, uint64_t id, int32_t* out);
/* Six counts: submitted, running, waiting, blocked, done, failed. */
ORV_API int32_t orv_workflow_status_counts(OrvWorkflowAdapterHandle* adapter, uint64_t* out);
ORV_API int32_t orv_workflow_subtree(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* ids, uint64_t ids_cap,
                                     uint64_t* out_count);
ORV_API int32_t orv_workflow_snapshot(OrvWorkflowAdapterHandle* adapter, uint8_t* buf, uint64_t buf_cap,
                                      uint64_t* out_len, uint64_t* out_last_seq, int32_t* out_has_last_seq);

/* Trigger engine over a workflow model. Action kinds: 0 submit, 1 start.
 * on_task_change / on_tick set out_count to the number of actions that
 * fired and write the first `capacity` of them (none when either array is
 * NULL); those not written are disarmed all the same, so a host that must
 * see every action passes a capacity of at least armed_count. After
 * orv_trigger_engine_free every call returns -8. Like the models, an engine
 * of the parent answers -12 in a child after fork(), and its free there
 * leaves it as it is. */
ORV_API int32_t orv_trigger_engine_new(OrvWorkflowAdapterHandle* adapter, OrvTriggerEngineHandle** out_engine);
ORV_API void orv_trigger_engine_free(OrvTriggerEngineHandle* engine);
ORV_API int32_t orv_trigger_arm_after_task(OrvTriggerEngineHandle* engine, uint64_t task, uint32_t action_kind,
                                           uint64_t action_id);
ORV_API int32_t orv_trigger_arm_after_terminal(OrvTriggerEngineHandle* engine, uint64_t task, uint32_t action_kind,
                                               uint64_t action_id);
ORV_API int32_t orv_trigger_arm_at_tick(OrvTriggerEngineHandle* engine, uint64_t tick, uint32_t action_kind,
                                        uint64_t action_id);
ORV_API int32_t orv_trigger_arm_if_result(OrvTriggerEngineHandle* engine, uint64_t task, const char* key,
                                          const char* value, uint32_t action_kind, uint64_t action_id);
ORV_API int32_t orv_trigger_record_result(OrvTriggerEngineHandle* engine, uint64_t task, const char* key,
                                          const char* value);
ORV_API int32_t orv_trigger_armed_count(OrvTriggerEngineHandle* engine, size_t* out_count);
ORV_API int32_t orv_trigger_on_task_change(OrvTriggerEngineHandle* engine, uint64_t task, uint64_t tick,
                                           uint32_t* out_kinds, uint64_t* out_ids, size_t capacity,
                                           size_t* out_count);
ORV_API int32_t orv_trigger_on_tick(OrvTriggerEngineHandle* engine, uint64_t now, uint32_t* out_kinds,
                                    uint64_t* out_ids, size_t capacity, size_t* out_count);

#ifdef __cplusplus
}
#endif

#endif /* ORV_ORV_H */
