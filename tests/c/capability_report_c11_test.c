/* The capability validation report from strict C11, one case per rule of
 * the schema: values of each kind, indexed keys and their indices, axes
 * without keys, reserved metadata and legacy tags. */
#include <orv/orv.h>
#include <stdio.h>
#include <string.h>

struct report_case {
  const char* doc;
  const char* report;
};

#define NONE "{\"errors\":[],\"warnings\":[]}"

static const struct report_case cases[] = {
    /* A present GPU carries no value; one with a value is a mismatch. */
    {"{\"tags\":[\"hardware.gpu\"]}", NONE},
    {"{\"tags\":[\"hardware.gpu=1\"]}",
     "{\"errors\":[{\"actual\":\"1\",\"axis\":\"hardware\",\"expected\":\"presence\",\"key\":\"gpu\","
     "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    /* Numbers: digits with an optional plus; not negative, empty or words. */
    {"{\"tags\":[\"hardware.cpu_cores=+8\",\"hardware.memory_gb=18446744073709551615\"]}", NONE},
    {"{\"tags\":[\"hardware.cpu_cores=\"]}",
     "{\"errors\":[{\"actual\":\"\",\"axis\":\"hardware\",\"expected\":\"number\",\"key\":\"cpu_cores\","
     "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"hardware.cpu_cores=eight\"]}",
     "{\"errors\":[{\"actual\":\"eight\",\"axis\":\"hardware\",\"expected\":\"number\",\"key\":\"cpu_cores\","
     "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"hardware.storage_gb=18446744073709551616\"]}",
     "{\"errors\":[{\"actual\":\"18446744073709551616\",\"axis\":\"hardware\",\"expected\":\"number\","
     "\"key\":\"storage_gb\",\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    /* Plain prefix rules take any non-empty value. */
    {"{\"tags\":[\"software.runtime.torch=2.1\",\"software.driver.nvidia=535\",\"software.os=linux\"]}", NONE},
    /* Indexed rules: the index fits 32 bits, with an optional plus. */
    {"{\"tags\":[\"software.model.+3.id=llama\",\"software.tool.4294967295.stateless=true\"]}", NONE},
    {"{\"tags\":[\"software.model.4294967296.id=x\"]}",
     "{\"errors\":[{\"axis\":\"software\",\"index\":\"4294967296\",\"kind\":\"index_malformed\",\"prefix\":\"model.\","
     "\"tag\":\"software.model.4294967296.id=x\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"software.tool.+.name=x\"]}",
     "{\"errors\":[{\"axis\":\"software\",\"index\":\"+\",\"kind\":\"index_malformed\",\"prefix\":\"tool.\","
     "\"tag\":\"software.tool.+.name=x\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"software.model.0.loaded=yes\"]}",
     "{\"errors\":[{\"actual\":\"yes\",\"axis\":\"software\",\"expected\":\"bool\",\"key\":\"loaded\","
     "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"software.model.0.modalities=\"]}",
     "{\"errors\":[{\"actual\":\"\",\"axis\":\"software\",\"expected\":\"csv\",\"key\":\"modalities\","
     "\"kind\":\"type_mismatch\"}],\"warnings\":[]}"},
    {"{\"tags\":[\"software.model.0.colour=red\"]}",
     "{\"errors\":[],\"warnings\":[{\"axis\":\"software\",\"key\":\"model.0.colour\",\"kind\":\"unknown_key\"}]}"},
    /* Axes without a schema: every key is unrecognised. */
    {"{\"tags\":[\"devices.cam\",\"duzarirad.x=1\"]}",
     "{\"errors\":[],\"warnings\":[{\"axis\":\"devices\",\"key\":\"cam\",\"kind\":\"unknown_key\"},"
     "{\"axis\":\"duzarirad\",\"key\":\"x\",\"kind\":\"unknown_key\"}]}"},
    /* Reserved placement-intent keys, and the old unstructured tags. */
    {"{\"metadata\":{\"priority\":\"high\",\"colocate-with-strict\":\"a\",\"owner2\":\"x\"},\"tags\":[\"fast\"]}",
     "{\"errors\":[],\"warnings\":[{\"key\":\"colocate-with-strict\",\"kind\":\"metadata_reserved_key\"},"
     "{\"key\":\"priority\",\"kind\":\"metadata_reserved_key\"},{\"kind\":\"legacy_tag\",\"tag\":\"fast\"}]}"},
};

int main(void) {
  int failures = 0;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char* out = NULL;
    size_t len = 0;
    const int32_t rc = orv_validate_capabilities(cases[i].doc, &out, &len);
    if (rc != 0 || out == NULL || len != strlen(out) || strcmp(out, cases[i].report) != 0) {
      ++failures;
      fprintf(stderr, "case %zu: %s\n  status %d\n  got      %s\n  expected %s\n", i, cases[i].doc, (int)rc,
              out ? out : "(none)", cases[i].report);
    }
    orv_free_string(out);
  }
  if (failures) return 1;
  printf("%zu capability reports as expected\n", sizeof cases / sizeof cases[0]);
  return 0;
}
