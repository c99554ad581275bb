/* A mesh node in strict C11 that stores and fetches directory trees, driven
 * line by line from standard input, for the multi-process directory tests:
 * argv[1] is the orv_mesh_new document. On start it prints
 * "ready <node_id> <public key hex>", then answers each command with one
 * line:
 *   accept <peer node id>               -> "accepted <code>"
 *   connect <addr> <key hex> <node id>  -> "connected <code>"
 *   start                               -> "started <code>"
 *   blobs                               -> "blobs <code>": adapter made, engine installed
 *   storedir <path>                     -> "stored <code> <token hex>"
 *   fetchdir <holder> <token hex> <dest>-> "fetched <code> <files> <bytes>"
 *   manifest <holder> <token hex>       -> "manifest <code> <json>"
 *   quit                                -> frees everything and exits 0
 * Paths hold no blanks. */
#include <inttypes.h>
#include <orv/orv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t from_hex(const char* text, uint8_t* out, size_t cap) {
  size_t n = strlen(text) / 2;
  if (n > cap) n = cap;
  for (size_t i = 0; i < n; ++i) sscanf(text + 2 * i, "%2hhx", &out[i]);
  return n;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s '<mesh document>'\n", argv[0]);
    return 2;
  }
  OrvMeshHandle* mesh = NULL;
  int32_t rc = orv_mesh_new(argv[1], &mesh);
  if (rc != 0) {
    printf("error %d\n", (int)rc);
    return 1;
  }
  char* key = NULL;
  size_t key_len = 0;
  if (orv_mesh_public_key_hex(mesh, &key, &key_len) != 0) {
    printf("error ids\n");
    return 1;
  }
  printf("ready %" PRIu64 " %s\n", orv_mesh_node_id(mesh), key);
  fflush(stdout);
  orv_free_string(key);

  static char line[20000], a[8192], b[8192], c[4096];
  static uint8_t token[8192];
  OrvRedexHandle* redex = NULL;
  OrvMeshBlobAdapterHandle* adapter = NULL;
  while (fgets(line, sizeof line, stdin) != NULL) {
    char cmd[32] = {0};
    a[0] = b[0] = c[0] = 0;
    const int n = sscanf(line, "%31s %8191s %8191s %4095s", cmd, a, b, c);
    if (n < 1) continue;
    if (strcmp(cmd, "accept") == 0 && n == 2) {
      char* addr = NULL;
      size_t len = 0;
      rc = orv_mesh_accept(mesh, strtoull(a, NULL, 10), &addr, &len);
      orv_free_string(addr);
      printf("accepted %d\n", (int)rc);
    } else if (strcmp(cmd, "connect") == 0 && n == 4) {
      printf("connected %d\n", (int)orv_mesh_connect(mesh, a, b, strtoull(c, NULL, 10)));
    } else if (strcmp(cmd, "start") == 0) {
      printf("started %d\n", (int)orv_mesh_start(mesh));
    } else if (strcmp(cmd, "blobs") == 0) {
      redex = orv_redex_new(NULL);
      adapter = orv_mesh_blob_adapter_new(redex, "dirpeer", 0, NULL);
      printf("blobs %d\n", adapter == NULL ? -1 : (int)orv_serve_blob_transfer(mesh, adapter));
    } else if (strcmp(cmd, "storedir") == 0 && n == 2) {
      uint8_t* out = NULL;
      size_t len = 0;
      rc = orv_store_dir(adapter, a, &out, &len);
      printf("stored %d ", (int)rc);
      for (size_t i = 0; i < len; ++i) printf("%02x", out[i]);
      putchar('\n');
      orv_free_bytes(out, (ptrdiff_t)len);
    } else if (strcmp(cmd, "fetchdir") == 0 && n == 4) {
      const size_t len = from_hex(b, token, sizeof token);
      uint64_t files = 0, bytes = 0;
      rc = orv_fetch_dir(mesh, strtoull(a, NULL, 10), token, (int64_t)len, c, &files, &bytes);
      printf("fetched %d %" PRIu64 " %" PRIu64 "\n", (int)rc, files, bytes);
    } else if (strcmp(cmd, "manifest") == 0 && n == 3) {
      const size_t len = from_hex(b, token, sizeof token);
      char* json = NULL;
      size_t json_len = 0;
      rc = orv_dir_manifest_read(mesh, strtoull(a, NULL, 10), token, (int64_t)len, &json, &json_len);
      printf("manifest %d %s\n", (int)rc, json == NULL ? "" : json);
      orv_free_string(json);
    } else if (strcmp(cmd, "quit") == 0) {
      break;
    } else {
      printf("unknown %s\n", cmd);
    }
    fflush(stdout);
  }
  orv_mesh_blob_adapter_free(adapter);
  orv_redex_free(redex);
  orv_mesh_free(mesh);
  return 0;
}
