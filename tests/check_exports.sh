#!/usr/bin/env bash
# liborv.so must export orv_* functions and nothing else: every other symbol
# is an implementation detail that hosts must not bind to.
set -euo pipefail
lib=$1
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^orv_' || true)
if [ -n "$bad" ]; then
  echo "non-orv symbols exported from $lib:"
  echo "$bad" | head -20
  exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c '^orv_')
echo "$count orv_* symbols exported"
