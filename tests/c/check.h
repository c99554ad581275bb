/* The check of the C test programs: a failed condition is counted and
 * reported with its place and a printf-style message; the program goes on
 * and ends by reporting `failed`. */
#ifndef ORV_TESTS_C_CHECK_H
#define ORV_TESTS_C_CHECK_H

#include <stdio.h>

static int passed = 0;
static int failed = 0;

#define CHECK(cond, ...)                              \
  do {                                                \
    if (cond) {                                       \
      ++passed;                                       \
    } else {                                          \
      ++failed;                                       \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                   \
      fputc('\n', stderr);                            \
    }                                                 \
  } while (0)

#endif
