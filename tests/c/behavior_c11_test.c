/* The capability and predicate functions from strict C11: statuses, exact
 * documents, and out arguments left alone on failure. */
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* CHECK raises this, and so do expect_report and the refusal loop in evaluation, which print their
   own messages and leave `checks` alone. The exit status of main depends on this counter. */
static int failures = 0;
static int checks = 0;

/* A failed check is counted and printed but does not leave the function, so code after it must
   still guard any pointer the failed call would have set. The condition is evaluated once, and the
   do/while makes the macro a single statement that fits under an unbraced if. */
#define CHECK(cond)                                                \
  do {                                                             \
    ++checks;                                                      \
    if (!(cond)) {                                                 \
      ++failures;                                                  \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                              \
  } while (0)

/* Runs orv_validate_capabilities and compares the report. */
static void expect_report(const char* doc, const char* expected) {
  char* out = NULL;
  size_t len = 0;
  int32_t rc = orv_validate_capabilities(doc, &out, &len);
  CHECK(rc == 0);
  /* On a failure status `out` is still NULL, and strlen and strcmp below would read through it. */
  if (rc != 0) return;
  CHECK(len == strlen(out));
  /* The comparison is byte for byte, so the order of fields and of findings counts too. It is done
     outside CHECK so that the message can show the input and both reports. */
  if (strcmp(out, expected) != 0) {
    ++failures;
    fprintf(stderr, "report for %s\n  got      %s\n  expected %s\n", doc, out, expected);
  }
  orv_free_string(out);
}

/* Returns the report, which the caller must release with orv_free_string, or NULL when the status
   is not 0. */
static char* report_of(const char* doc) {
  char* out = NULL;
  size_t len = 0;
  if (orv_validate_capabilities(doc, &out, &len) != 0) return NULL;
  return out;
}

static void validation(void) {
  expect_report("{}", "{\"errors\":[],\"warnings\":[]}");
  expect_report(" [] ", "{\"errors\":[],\"warnings\":[]}");
  /* A tag without "=" has no value at all, and the report says "<no value>". Compare
     `hardware.gpu=` below, whose value is present but empty and is reported as "". */
  expect_report("{\"tags\":[\"hardware.cpu_cores\"]}",
                "{\"errors\":[{\"actual\":\"<no value>\",\"axis\":\"hardware\",\"expected\":\"number\","
                "\"key\":\"cpu_cores\",\"kind\":\"type_mismatch\"}],\"warnings\":[]}");
  /* Neither a repeated tag nor a `scope:` tag produces a finding. */
  expect_report("{\"tags\":[\"hardware.cpu_cores=8\",\"hardware.cpu_cores=8\",\"scope:x\"]}",
                "{\"errors\":[],\"warnings\":[]}");
  /* An empty value does not count as presence, and -8 does not count as a number. The unfamiliar
     vendor matrox passes without even a warning. The gpu finding comes before the cpu_cores one,
     so findings are not in alphabetical order of key. */
  expect_report("{\"tags\":[\"hardware.gpu=\",\"hardware.gpu.vendor=matrox\",\"hardware.cpu_cores=-8\"]}",
                "{\"errors\":[{\"actual\":\"\",\"axis\":\"hardware\",\"expected\":\"presence\","
                "\"key\":\"gpu\",\"kind\":\"type_mismatch\"},{\"actual\":\"-8\",\"axis\":\"hardware\","
                "\"expected\":\"number\",\"key\":\"cpu_cores\",\"kind\":\"type_mismatch\"}],\"warnings\":[]}");
  /* The runtime. prefix rule decides for runtime. itself: a non-empty string value passes. */
  expect_report("{\"tags\":[\"software.model.0.loaded=yes\",\"software.model.x.id=a\",\"software.tool.1.color=red\","
                "\"software.runtime.=1\",\"devices.cam\",\"gpu-box\"]}",
                "{\"errors\":[{\"actual\":\"yes\",\"axis\":\"software\",\"expected\":\"bool\",\"key\":\"loaded\","
                "\"kind\":\"type_mismatch\"},{\"axis\":\"software\",\"index\":\"x\",\"kind\":\"index_malformed\","
                "\"prefix\":\"model.\",\"tag\":\"software.model.x.id=a\"}],\"warnings\":[{\"axis\":\"devices\","
                "\"key\":\"cam\",\"kind\":\"unknown_key\"},{\"axis\":\"software\",\"key\":\"tool.1.color\",\"kind\":\"unknown_key\"},"
                "{\"kind\":\"legacy_tag\",\"tag\":\"gpu-box\"}]}");
  /* Using a reserved metadata key is reported as a warning and leaves the error list empty. */
  expect_report("{\"metadata\":{\"intent\":\"x\"}}",
                "{\"errors\":[],\"warnings\":[{\"key\":\"intent\",\"kind\":\"metadata_reserved_key\"}]}");

  /* Metadata of exactly 4096 bytes passes; 4097 is over the soft cap. */
  {
    char doc[5000];
    char value[4200];
    memset(value, 'v', sizeof value);
    value[4096 - 1] = '\0'; /* key "k" (1 byte) + 4095 bytes */
    snprintf(doc, sizeof doc, "{\"metadata\":{\"k\":\"%s\"}}", value);
    expect_report(doc, "{\"errors\":[],\"warnings\":[]}");
    /* Putting the 'v' back at index 4095 and ending the string at 4096 makes the value 4096 bytes
       long. With the one-byte key that is 4097, the number the report must give as actual_bytes. */
    value[4096 - 1] = 'v';
    value[4096] = '\0';
    snprintf(doc, sizeof doc, "{\"metadata\":{\"k\":\"%s\"}}", value);
    expect_report(doc, "{\"errors\":[],\"warnings\":[{\"actual_bytes\":4097,\"kind\":\"metadata_oversize\","
                       "\"soft_cap_bytes\":4096}]}");
  }

  /* Every order of the same tags gives the same bytes. */
  {
    const char* tags[4] = {"\"software.os\"", "\"hardware.x=1\"", "\"legacy\"", "\"software.tool.a.name=n\""};
    char* first = NULL;
    int perm[4];
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b)
        for (int c = 0; c < 4; ++c)
          for (int d = 0; d < 4; ++d) {
            /* The four loops produce 256 index tuples; dropping those with a repeated index leaves
               the 4! = 24 orderings. */
            if (a == b || a == c || a == d || b == c || b == d || c == d) continue;
            perm[0] = a, perm[1] = b, perm[2] = c, perm[3] = d;
            char doc[256];
            snprintf(doc, sizeof doc, "{\"tags\":[%s,%s,%s,%s]}", tags[perm[0]], tags[perm[1]], tags[perm[2]],
                     tags[perm[3]]);
            char* report = report_of(doc);
            CHECK(report != NULL);
            if (!report) continue;
            /* The first report becomes the reference and is kept until after the loops; each later
               one is compared with it and freed at once. */
            if (!first) {
              first = report;
            } else {
              CHECK(strcmp(first, report) == 0);
              orv_free_string(report);
            }
          }
    orv_free_string(first);
  }

  /* Failures leave the out arguments alone. */
  {
    /* These are sentinels: a call that writes to either one shows up in the last check of this
       block. `out` points at a string literal here, so it must not reach orv_free_string. */
    char* out = (char*)"untouched";
    size_t len = 77;
    /* Three statuses are told apart below: -3 for a document that is refused, -2 for bytes that
       are not UTF-8, and -1 for a NULL argument. Among the refusals are an empty tag, a metadata
       value that is not a string, a repeated field and text after the document. */
    CHECK(orv_validate_capabilities("{\"tags\":[\"\"]}", &out, &len) == -3);
    CHECK(orv_validate_capabilities("{\"metadata\":{\"k\":1}}", &out, &len) == -3);
    CHECK(orv_validate_capabilities("{\"tags\":[],\"tags\":[]}", &out, &len) == -3);
    CHECK(orv_validate_capabilities("{\"other\":1,\"other\":1}", &out, &len) == -3);
    CHECK(orv_validate_capabilities("{} x", &out, &len) == -3);
    CHECK(orv_validate_capabilities("{\"tags\":[\"\xff\"]}", &out, &len) == -2);
    CHECK(orv_validate_capabilities(NULL, &out, &len) == -1);
    CHECK(orv_validate_capabilities("{}", NULL, &len) == -1);
    CHECK(orv_validate_capabilities("{}", &out, NULL) == -1);
    CHECK(strcmp(out, "untouched") == 0 && len == 77);
  }
}

/* Expects status 0 and exactly `expected`. If the call fails, `out` stays NULL and the && chain
   stops before strcmp. */
static void vendor(const char* in, const char* expected) {
  char* out = NULL;
  size_t len = 0;
  CHECK(orv_normalize_gpu_vendor(in, &out, &len) == 0);
  CHECK(out != NULL && strcmp(out, expected) == 0 && len == strlen(expected));
  orv_free_string(out);
}

static void vendors(void) {
  vendor("NVIDIA", "nvidia");
  vendor("nVidia", "nvidia");
  vendor("Qualcomm", "qualcomm");
  /* Case is folded but blanks are not trimmed, so the trailing space makes this name unknown. An
     unknown or empty name is still a success with status 0, not an error. */
  vendor("nvidia ", "unknown");
  vendor("GeForce", "unknown");
  vendor("", "unknown");
  char* out = NULL;
  size_t len = 0;
  /* 0xC3 opens a two-byte UTF-8 sequence and the string ends before the second byte. */
  CHECK(orv_normalize_gpu_vendor("\xc3", &out, &len) == -2);
  CHECK(orv_normalize_gpu_vendor(NULL, &out, &len) == -1);
  CHECK(out == NULL);
}

/* Nodes lie in one flat array and refer to each other by index: node 2, the root, joins node 0
   (the gpu tag exists) and node 1 (tenant is acme). The traces, reports and counts expected below
   are spelled out for this predicate, so a change here means changing them too. */
static const char* kGpuAnd =
    "{\"nodes\":[{\"kind\":\"exists\",\"key\":{\"axis\":\"hardware\",\"key\":\"gpu\"}},"
    "{\"kind\":\"metadata_equals\",\"key\":\"tenant\",\"value\":\"acme\"},"
    "{\"kind\":\"and\",\"children\":[0,1]}],\"root_idx\":2}";

/* orv_predicate_evaluate returns its answer and its status in one number: 1 for a match, 0 for no
   match, negative for a refusal. The checks therefore compare with an exact value, since a plain
   truth test would take -3 for a match. */
static void evaluation(void) {
  CHECK(orv_predicate_evaluate(kGpuAnd, "[\"hardware.gpu=1\"]", "{\"tenant\":\"acme\"}") == 1);
  /* With a repeated metadata key the last value wins, so tenant is acme and the predicate matches.
     Capability documents differ: there a repeated field is refused with -3. The tag also shows
     that `exists` needs no value. */
  CHECK(orv_predicate_evaluate(kGpuAnd, "[\"hardware.gpu\"]", "{\"tenant\":\"x\",\"tenant\":\"acme\"}") == 1);
  CHECK(orv_predicate_evaluate(kGpuAnd, "[]", "{\"tenant\":\"acme\"}") == 0);
  /* An empty `and` is true and an empty `or` is false. */
  CHECK(orv_predicate_evaluate("{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}", "[]", "{}") == 1);
  CHECK(orv_predicate_evaluate("{\"nodes\":[{\"kind\":\"or\",\"children\":[]}],\"root_idx\":0}", "[]", "{}") == 0);
  /* The value is read as a full number: 1e2 is 100, which reaches the threshold of 24, while
     stopping at the leading 1 would not. The key is given here as an [axis, key] pair instead of
     an object; both forms are accepted. */
  CHECK(orv_predicate_evaluate(
            "{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":[\"hardware\",\"m\"],\"threshold\":24}],"
            "\"root_idx\":0}",
            "[\"hardware.m=1e2\"]", "{}") == 1);

  /* Refusals, in the order the inputs are taken. */
  const char* refused[] = {
      "{\"nodes\":[],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":1}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":4294967296}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":-1}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0.0}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[1,2]},{\"kind\":\"and\",\"children\":[]},"
      "{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[0]}],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"not\",\"child\":5}],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"Exists\",\"key\":[\"hardware\",\"x\"]}],\"root_idx\":0}",
      "{\"nodes\":[{\"key\":[\"hardware\",\"x\"]}],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"numeric_at_least\",\"key\":[\"hardware\",\"x\"],\"threshold\":\"5\"}],\"root_idx\":0}",
      "{\"nodes\":[{\"kind\":\"and\",\"children\":[]}],\"root_idx\":0} {}",
      "[",
  };
  /* The root index 4294967296 is 2^32, which would turn into the valid index 0 if it were cut to
     32 bits. The entries with children [1,2] and [0] show that a reached node may name neither
     later nodes nor itself, which rules out cycles. The loop bound comes from the array, so a new
     entry is picked up without further change. */
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    if (orv_predicate_evaluate(refused[i], "[]", "{}") != -3) {
      ++failures;
      fprintf(stderr, "predicate %zu was not refused with -3: %s\n", i, refused[i]);
    }
  }
  /* Children before the root are fine; unreached nodes need only be readable. */
  CHECK(orv_predicate_evaluate("{\"nodes\":[{\"kind\":\"and\",\"children\":[]},{\"kind\":\"or\",\"children\":[]},"
                               "{\"kind\":\"and\",\"children\":[0,1]}],\"root_idx\":2}",
                               "[]", "{}") == 0);
  /* Node 1 names a child 9 that does not exist, but the root never reaches it, so the empty `and`
     at node 0 decides and gives 1. */
  CHECK(orv_predicate_evaluate("{\"nodes\":[{\"kind\":\"and\",\"children\":[]},{\"kind\":\"not\",\"child\":9}],"
                               "\"root_idx\":0}",
                               "[]", "{}") == 1);
  CHECK(orv_predicate_evaluate(kGpuAnd, "[\"\"]", "{}") == -3);
  /* Metadata values must be strings here as well; a number refuses the call instead of counting as
     no match. */
  CHECK(orv_predicate_evaluate(kGpuAnd, "[]", "{\"tenant\":5}") == -3);
  CHECK(orv_predicate_evaluate(kGpuAnd, "{}", "{}") == -3);
  CHECK(orv_predicate_evaluate("{\"nodes\":[]}\xff", "[]", "{}") == -2);  /* UTF-8 before reading */
  CHECK(orv_predicate_evaluate(kGpuAnd, "[]", "\xff") == -2);
  CHECK(orv_predicate_evaluate(NULL, "[]", "{}") == -1);

  /* A DAG whose 40 `and` nodes each name the previous node twice expands to
   * 2^40 nodes: refused at once. */
  {
    char doc[4096];
    size_t n = (size_t)snprintf(doc, sizeof doc, "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"k\"}");
    /* Node 0 is the leaf and nodes 1 to 39 are the `and` nodes, hence root_idx 39. Each level
       doubles the paths, so the leaf is reached 2^39 times. The metadata holds k, so the predicate
       itself would be true and -3 can come only from the refusal. */
    for (int i = 1; i < 40; ++i) {
      n += (size_t)snprintf(doc + n, sizeof doc - n, ",{\"kind\":\"and\",\"children\":[%d,%d]}", i - 1, i - 1);
    }
    snprintf(doc + n, sizeof doc - n, "],\"root_idx\":39}");
    CHECK(orv_predicate_evaluate(doc, "[]", "{\"k\":\"v\"}") == -3);
  }

  /* Trace. */
  {
    int32_t matched = 7;
    char* out = NULL;
    size_t len = 0;
    /* Unlike orv_predicate_evaluate, this call returns only a status; the answer goes to
       `matched`, which starts at 7 so that an unwritten result is noticed. */
    CHECK(orv_predicate_evaluate_with_trace(kGpuAnd, "[]", "{\"tenant\":\"acme\"}", &matched, &out, &len) == 0);
    CHECK(matched == 0);
    /* The tenant clause comes first although kGpuAnd names the gpu clause first, so the trace does
       not follow the order of `children`. Tenant holds, the gpu tag is absent, and the `and` is
       false. */
    const char* expected =
        "{\"children\":[{\"children\":[],\"label\":\"MetadataEquals(tenant=acme)\",\"result\":true},"
        "{\"children\":[],\"label\":\"Exists(hardware.gpu)\",\"result\":false}],\"label\":\"And(2 clauses)\","
        "\"result\":false}";
    CHECK(out != NULL && strcmp(out, expected) == 0 && len == strlen(expected));

    /* Redacting the trace hides the tenant. */
    char* red = NULL;
    size_t red_len = 0;
    /* Redaction takes the trace text and returns a new string, so `out` and `red` are freed
       separately. */
    CHECK(orv_predicate_redact_trace_metadata_keys(out, "[\"tenant\"]", &red, &red_len) == 0);
    CHECK(red != NULL && strstr(red, "MetadataEquals(tenant=<redacted>)") != NULL && strstr(red, "acme") == NULL);
    orv_free_string(red);
    orv_free_string(out);

    /* The trace has been freed, so the pointer is replaced by a sentinel before the failing calls,
       which must leave `matched`, `out` and `len` as they are. */
    matched = 7;
    out = (char*)"untouched";
    len = 3;
    CHECK(orv_predicate_evaluate_with_trace(kGpuAnd, "[\"\"]", "{}", &matched, &out, &len) == -3);
    CHECK(orv_predicate_evaluate_with_trace(kGpuAnd, "[]", "{}", NULL, &out, &len) == -1);
    CHECK(orv_predicate_evaluate_with_trace(kGpuAnd, "[]", "\xfe", &matched, &out, &len) == -2);
    CHECK(matched == 7 && strcmp(out, "untouched") == 0 && len == 3);
  }

  /* The trace of every predicate evaluation accepts can be redacted, the
   * deepest ones included: a chain of `not` nodes 64 and 128 deep. */
  for (int depth = 64; depth <= 128; depth += 64) {
    char doc[8192];
    size_t n = (size_t)snprintf(doc, sizeof doc, "{\"nodes\":[{\"kind\":\"metadata_equals\",\"key\":\"tenant\","
                                                 "\"value\":\"acme\"}");
    /* The leaf counts towards the depth: for 64 there are 63 `not` nodes above it, and the root is
       node 63. */
    for (int i = 1; i < depth; ++i) n += (size_t)snprintf(doc + n, sizeof doc - n, ",{\"kind\":\"not\",\"child\":%d}", i - 1);
    snprintf(doc + n, sizeof doc - n, "],\"root_idx\":%d}", depth - 1);
    int32_t matched = 7;
    char* out = NULL;
    size_t len = 0;
    CHECK(orv_predicate_evaluate_with_trace(doc, "[]", "{\"tenant\":\"acme\"}", &matched, &out, &len) == 0);
    if (out == NULL) continue;
    char* red = NULL;
    size_t red_len = 0;
    CHECK(orv_predicate_redact_trace_metadata_keys(out, "[\"tenant\"]", &red, &red_len) == 0);
    /* The tenant label occurs once in the chain, so redacting swaps the 4 bytes of acme for the 10
       of <redacted>. A length exactly 6 greater shows that nothing else was added or lost. */
    CHECK(red != NULL && red_len == len + strlen("<redacted>") - strlen("acme") &&
          strstr(red, "MetadataEquals(tenant=<redacted>)") != NULL && strstr(red, "acme") == NULL);
    orv_free_string(red);
    orv_free_string(out);
  }

  /* Report over candidates, then redacted. */
  {
    char* out = NULL;
    size_t len = 0;
    /* The third candidate uses the short [tags, metadata] form. The tenant clause is evaluated for
       all three and holds for the first alone, so the gpu clause is evaluated just once: an `and`
       stops at its first false clause. */
    CHECK(orv_predicate_aggregate_debug_report(
              kGpuAnd,
              "[{\"tags\":[\"hardware.gpu\"],\"metadata\":{\"tenant\":\"acme\"}},"
              "{\"tags\":[],\"metadata\":{\"tenant\":\"other\"}},[[],{}]]",
              &out, &len) == 0);
    const char* expected =
        "{\"clause_stats\":[{\"evaluated\":3,\"label\":\"And(2 clauses)\",\"matched\":1},"
        "{\"evaluated\":1,\"label\":\"Exists(hardware.gpu)\",\"matched\":1},"
        "{\"evaluated\":3,\"label\":\"MetadataEquals(tenant=acme)\",\"matched\":1}],\"matched\":1,"
        "\"total_candidates\":3}";
    CHECK(out != NULL && strcmp(out, expected) == 0);
    char* red = NULL;
    size_t red_len = 0;
    /* Naming a key twice in the list is accepted. The label changes while the counts beside it
       stay the same. */
    CHECK(orv_predicate_redact_metadata_keys(out, "[\"tenant\",\"tenant\"]", &red, &red_len) == 0);
    CHECK(red != NULL && strstr(red, "{\"evaluated\":3,\"label\":\"MetadataEquals(tenant=<redacted>)\",\"matched\":1}"));
    orv_free_string(red);
    orv_free_string(out);

    out = NULL;
    /* An empty candidate list is a valid request and gives an empty report with status 0. */
    CHECK(orv_predicate_aggregate_debug_report(kGpuAnd, "[]", &out, &len) == 0);
    CHECK(out != NULL && strcmp(out, "{\"clause_stats\":[],\"matched\":0,\"total_candidates\":0}") == 0);
    orv_free_string(out);

    out = (char*)"untouched";
    CHECK(orv_predicate_aggregate_debug_report(kGpuAnd, "[{\"tags\":[]}]", &out, &len) == -3);
    /* One bad candidate refuses the whole call, even after a good one; no partial report is handed
       out. */
    CHECK(orv_predicate_aggregate_debug_report(kGpuAnd, "[{\"tags\":[],\"metadata\":{}},{\"tags\":[\"\"],"
                                                        "\"metadata\":{}}]",
                                               &out, &len) == -3);
    CHECK(orv_predicate_redact_metadata_keys("{\"clause_stats\":{}}", "[]", &out, &len) == -3);
    CHECK(orv_predicate_redact_metadata_keys("{\"clause_stats\":[{\"label\":1}]}", "[]", &out, &len) == -3);
    CHECK(orv_predicate_redact_metadata_keys("{\"clause_stats\":[]}", "[1]", &out, &len) == -3);
    CHECK(strcmp(out, "untouched") == 0);
  }
}

/* Builds a predicate of exactly `size` bytes by padding its key with 'k', then expects the given
   status. Head and tail take 43 and 17 bytes, so 4096 leaves a key of 4036. `size` must be at
   least 60, or the copies would run outside the buffer. */
static void where_header_of_size(size_t size, int32_t expected_status) {
  const char* head = "{\"nodes\":[{\"kind\":\"metadata_exists\",\"key\":\"";
  const char* tail = "\"}],\"root_idx\":0}";
  char* doc = malloc(size + 1);
  memset(doc, 'k', size);
  memcpy(doc, head, strlen(head));
  memcpy(doc + size - strlen(tail), tail, strlen(tail));
  doc[size] = '\0';
  char* name = (char*)"n";
  char* value = (char*)"v";
  size_t name_len = 1, value_len = 1;
  int32_t rc = orv_predicate_to_where_header(doc, &name, &name_len, &value, &value_len);
  CHECK(rc == expected_status);
  if (rc == 0) {
    CHECK(strcmp(name, "orv-where") == 0 && name_len == 9);
    /* The document is already compact with its fields in canonical order, so the header value must
       equal it byte for byte. That is what lets `size` stand for the length of the value. */
    CHECK(strcmp(value, doc) == 0 && value_len == size);
    orv_free_string(name);
    orv_free_string(value);
  } else {
    CHECK(strcmp(name, "n") == 0 && strcmp(value, "v") == 0 && name_len == 1 && value_len == 1);
  }
  free(doc);
}

static void where_header(void) {
  /* The limit is inclusive: 4096 bytes still fit and 4097 are refused with -3. */
  where_header_of_size(4096, 0);
  where_header_of_size(4097, -3);
  char* name = NULL;
  char* value = NULL;
  size_t name_len = 0, value_len = 0;
  /* The value is the canonical form: no blanks, fields in declaration order. */
  CHECK(orv_predicate_to_where_header("{ \"root_idx\" : 0, \"nodes\" : [ { \"value\" : \"v\", \"key\" : "
                                      "[\"software\", \"os\"], \"kind\" : \"equals\" } ] }",
                                      &name, &name_len, &value, &value_len) == 0);
  /* The key went in as a pair and comes out as an object with axis and key, so both spellings of a
     predicate give the same header. */
  CHECK(value != NULL && strcmp(value, "{\"nodes\":[{\"kind\":\"equals\",\"key\":{\"axis\":\"software\",\"key\":"
                                       "\"os\"},\"value\":\"v\"}],\"root_idx\":0}") == 0);
  orv_free_string(name);
  orv_free_string(value);
  CHECK(orv_predicate_to_where_header(kGpuAnd, &name, &name_len, &value, NULL) == -1);
  CHECK(orv_predicate_to_where_header("\xff", &name, &name_len, &value, &value_len) == -2);
}

int main(void) {
  validation();
  vendors();
  evaluation();
  where_header();
  printf("%d checks, %d failed\n", checks, failures);
  /* The count is reduced to 0 or 1 because POSIX keeps only the low 8 bits of an exit status: 256
     failures returned as they are would read as success. */
  return failures == 0 ? 0 : 1;
}
