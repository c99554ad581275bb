/* Blobs: content stored once and named by its BLAKE3 hash. First a file
 * adapter on this machine (publish hands out a reference small enough to
 * travel as an event payload; resolve turns it back into the bytes), then
 * two mesh nodes: one holds a blob and a directory tree, the other fetches
 * both over the mesh.
 *
 *   blobs       (no arguments; exits 0 when every step worked) */
#define _POSIX_C_SOURCE 200809L
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "example_support.h"

static void write_file(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) fail(path, -1);
}

int main(void) {
  char dir[] = "/tmp/orv-example-blobs.XXXXXX";
  if (mkdtemp(dir) == NULL) fail("mkdtemp", -1);
  char path[512];

  /* -- Local: the adapter registry is process-wide (shared with Python in
   * the same process), keyed by an id of the host's choosing. */
  snprintf(path, sizeof path, "%s/store", dir);
  int32_t rc = orv_blob_register_fs_adapter("example-files", path);
  if (rc != 0) fail("orv_blob_register_fs_adapter", rc);
  const char* text = "a blob is stored once and named by its hash";
  uint8_t* ref = NULL;
  uint64_t ref_len = 0;
  rc = orv_blob_publish("example-files", "file://example", (const uint8_t*)text, strlen(text), &ref, &ref_len);
  if (rc != 0) fail("orv_blob_publish", rc);
  printf("published %zu bytes as a %llu-byte reference\n", strlen(text), (unsigned long long)ref_len);

  /* resolve hands back what a payload stands for: the content of a
   * reference (checked against its hash), any other payload unchanged. */
  uint8_t* content = NULL;
  uint64_t content_len = 0;
  rc = orv_blob_resolve("example-files", ref, ref_len, &content, &content_len);
  if (rc != 0) fail("orv_blob_resolve", rc);
  const int same = content_len == strlen(text) && memcmp(content, text, content_len) == 0;
  orv_blob_free_buffer(content, (ptrdiff_t)content_len);
  orv_blob_free_buffer(ref, (ptrdiff_t)ref_len);
  if (!same) fail("resolve gave other bytes", -1);
  orv_blob_unregister_adapter("example-files");

  /* -- Over the mesh: each node keeps its blobs in a mesh blob adapter (over
   * an event-log manager) and installs the transfer engine on it. The
   * engine is needed to fetch as well as to serve. */
  OrvMeshHandle *holder = NULL, *fetcher = NULL;
  char holder_addr[32];
  start_two_nodes(&holder, holder_addr, &fetcher);

  OrvRedexHandle* holder_log = orv_redex_new(NULL);
  OrvRedexHandle* fetcher_log = orv_redex_new(NULL);
  OrvMeshBlobAdapterHandle* held = orv_mesh_blob_adapter_new(holder_log, "holder", 0, NULL);
  OrvMeshBlobAdapterHandle* mine = orv_mesh_blob_adapter_new(fetcher_log, "fetcher", 0, NULL);
  if (held == NULL || mine == NULL) fail("orv_mesh_blob_adapter_new", -1);
  if ((rc = orv_serve_blob_transfer(holder, held)) != 0) fail("orv_serve_blob_transfer (holder)", rc);
  if ((rc = orv_serve_blob_transfer(fetcher, mine)) != 0) fail("orv_serve_blob_transfer (fetcher)", rc);

  /* A mesh adapter's URIs have the scheme "mesh". */
  static uint8_t data[1 << 20];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(i * 31 + 7);
  uint8_t* mref = NULL;
  int64_t mref_len = 0;
  rc = orv_mesh_blob_adapter_publish(held, "mesh://example", 14, data, (int64_t)sizeof data, &mref, &mref_len);
  if (rc != 0) fail("orv_mesh_blob_adapter_publish", rc);

  /* A fetch from C names the blob by its 32-byte content hash, which the
   * encoded reference carries. */
  uint8_t hash[32];
  rc = orv_blob_ref_hash(mref, (uint64_t)mref_len, hash);
  orv_blob_free_buffer(mref, (ptrdiff_t)mref_len);
  if (rc != 0) fail("orv_blob_ref_hash", rc);
  uint8_t* got = NULL;
  size_t got_len = 0;
  rc = orv_fetch_blob(fetcher, orv_mesh_node_id(holder), hash, &got, &got_len);
  if (rc != 0) fail("orv_fetch_blob", rc);
  const int fetched_same = got_len == sizeof data && memcmp(got, data, got_len) == 0;
  orv_free_bytes(got, (ptrdiff_t)got_len);
  if (!fetched_same) fail("the fetched blob differs", -1);
  printf("fetched a %zu-byte blob from the holder\n", got_len);

  /* -- A directory tree: stored as blobs plus a manifest; the manifest's
   * encoded reference is the token the other side fetches with. The copy is
   * built beside the destination and swapped in whole. */
  char src[128];
  snprintf(src, sizeof src, "%s/site", dir);
  mkdir(src, 0700);
  snprintf(path, sizeof path, "%s/index.html", src);
  write_file(path, "<h1>hello</h1>\n");
  snprintf(path, sizeof path, "%s/notes", src);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/notes/todo.txt", src);
  write_file(path, "write the guide\n");

  uint8_t* token = NULL;
  size_t token_len = 0;
  rc = orv_store_dir(held, src, &token, &token_len);
  if (rc != 0) fail("orv_store_dir", rc);
  char dest[128];
  snprintf(dest, sizeof dest, "%s/copy", dir);
  uint64_t files = 0, bytes = 0;
  rc = orv_fetch_dir(fetcher, orv_mesh_node_id(holder), token, (int64_t)token_len, dest, &files, &bytes);
  orv_free_bytes(token, (ptrdiff_t)token_len);
  if (rc != 0) fail("orv_fetch_dir", rc);
  printf("fetched a tree of %llu files, %llu bytes, into %s\n", (unsigned long long)files,
         (unsigned long long)bytes, dest);
  snprintf(path, sizeof path, "%s/notes/todo.txt", dest);
  struct stat st;
  if (files != 2 || stat(path, &st) != 0) fail("the fetched tree is not the stored one", -1);

  orv_mesh_shutdown(fetcher);
  orv_mesh_shutdown(holder);
  orv_mesh_blob_adapter_free(mine);
  orv_mesh_blob_adapter_free(held);
  orv_redex_free(fetcher_log);
  orv_redex_free(holder_log);
  orv_mesh_free(fetcher);
  orv_mesh_free(holder);
  remove_temp_dir(dir);
  printf("blobs example: ok\n");
  return 0;
}
