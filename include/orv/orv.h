/* orv: the C interface.
 *
 * Every function blocks until done and reports through an integer status
 * code. Strings returned by the library are freed with orv_free_string. */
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

#ifdef __cplusplus
}
#endif

#endif /* ORV_ORV_H */
