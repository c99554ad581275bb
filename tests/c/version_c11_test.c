/* Compiled as strict C11: the public header must not need C++. */
#include <orv/orv.h>
#include <stdio.h>
#include <string.h>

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
