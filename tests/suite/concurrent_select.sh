#!/usr/bin/env bash
# Concurrent runs of the program against one development index server: 2 x N parallel `doc add`
# into two databases, then every document is found in the database it was added to and in no
# other (the server's "db.select" is shared by all its clients).
# Usage: concurrent_select.sh VELK_INDEXER DEV_INDEX_SERVER [N]
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 VELK_INDEXER DEV_INDEX_SERVER [N]" >&2
  exit 2
fi
command -v jq >/dev/null || { echo "FAIL: jq is needed (scripts/setup installs it)" >&2; exit 1; }
indexer=$(realpath "$1") index_server=$(realpath "$2") n=${3:-50}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-concurrent.XXXXXX")
server_pid=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

sock=$tmp/index.sock
"$index_server" --socket "$sock" >"$tmp/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -q '^listening on ' "$tmp/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the index server exited at start: $(cat "$tmp/server.log")"
  sleep 0.1
done
grep -q '^listening on ' "$tmp/server.log" || fail "the index server did not come up within 30 s"

velk() { "$indexer" --socket "$sock" "$@"; }

for db in alpha beta; do
  velk db create "$db" >/dev/null || fail "db create $db"
done

# All 2 x N runs at once, each leaving its status in a file.
mkdir "$tmp/status"
for i in $(seq "$n"); do
  for db in alpha beta; do
    (
      rc=0
      velk doc add "$db" "{\"id\":\"$db-$i\",\"title\":\"$db\",\"body\":\"$db document $i\"}" \
        >"$tmp/status/$db-$i.out" 2>"$tmp/status/$db-$i.err" || rc=$?
      echo "$rc" >"$tmp/status/$db-$i.rc"
    ) &
  done
done
wait_failed=0
for job in $(jobs -p); do
  [ "$job" = "$server_pid" ] && continue
  wait "$job" || wait_failed=1
done
[ "$wait_failed" -eq 0 ] || fail "a background run could not be waited for"

failures=0
for f in "$tmp"/status/*.rc; do
  if [ "$(cat "$f")" != 0 ]; then
    failures=$((failures + 1))
    echo "run ${f##*/} ended with status $(cat "$f"): $(cat "${f%.rc}.err")" >&2
  fi
done
[ "$failures" -eq 0 ] || fail "$failures of $((2 * n)) runs failed"

for db in alpha beta; do
  count=$(velk db info "$db" | jq -r .doc_count) || fail "db info $db"
  [ "$count" = "$n" ] || fail "$db holds $count documents, expected $n"
  # Every document of the database, whatever its text: each matches its own database's name.
  ids=$(velk search "$db" "$db" -l 100000 | jq -r '.hits[].document.id' | sort) || fail "search $db"
  expected=$(for i in $(seq "$n"); do echo "$db-$i"; done | sort)
  [ "$ids" = "$expected" ] || fail "$db does not hold exactly its own documents:"$'\n'"$(diff <(echo "$expected") <(echo "$ids") || true)"
done
echo "PASS"
