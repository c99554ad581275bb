#!/usr/bin/env bash
# liborv.so must export orv_* functions and nothing else: every other symbol
# is an implementation detail that hosts must not bind to. With the header
# as a second argument, every export must also be declared there.
set -euo pipefail
lib=$1
header=${2:-}
bad=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^orv_' || true)
if [ -n "$bad" ]; then
  echo "non-orv symbols exported from $lib:"
  echo "$bad" | head -20
  exit 1
fi
count=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -c '^orv_')
echo "$count orv_* symbols exported"
if [ -n "$header" ]; then
  undeclared=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep '^orv_' | while read -r sym; do
    grep -q "\\b$sym(" "$header" || echo "$sym"
  done)
  if [ -n "$undeclared" ]; then
    echo "exported from $lib but not declared in $header:"
    echo "$undeclared"
    exit 1
  fi
fi
