#!/usr/bin/env bash
# Runs a command against a private redis-server on a free loopback port: the
# server's URL is appended as the command's last argument. The server keeps
# nothing on disk and is stopped by its pid when the command ends.
set -euo pipefail

dir=$(mktemp -d "${TMPDIR:-/tmp}/orv-redis.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

for attempt in 1 2 3 4 5; do
  port=$(free_port)
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --dir "$dir" \
    --logfile "$dir/redis.log" &
  pid=$!
  for _ in $(seq 200); do
    if redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1; then break 2; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  # Lost the port to someone else, or the server did not come up: retry.
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
done
if [ -z "$pid" ]; then
  echo "with_redis: redis-server did not start" >&2
  exit 1
fi

"$@" "redis://127.0.0.1:$port/"
