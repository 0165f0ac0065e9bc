#!/usr/bin/env bash
# The example against the development index server: both ways get through every step.
# Usage: index_client_test.sh DEV_INDEX_SERVER INDEX_CLIENT
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 DEV_INDEX_SERVER INDEX_CLIENT" >&2
  exit 2
fi
server=$1 example=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-example.XXXXXX")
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
  for f in server.log out err; do
    if [ -s "$tmp/$f" ]; then
      echo "--- $f" >&2
      cat "$tmp/$f" >&2
    fi
  done
  exit 1
}

"$server" --socket "$tmp/index.sock" >"$tmp/server.log" 2>&1 &
server_pid=$!
# It says so once it listens.
for _ in $(seq 200); do
  grep -q "^listening on " "$tmp/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server exited"
  sleep 0.05
done
grep -q "^listening on " "$tmp/server.log" || fail "the server did not come up"

rc=0
"$example" "$tmp/index.sock" >"$tmp/out" 2>"$tmp/err" || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc"
[ ! -s "$tmp/err" ] || fail "unexpected standard error"

expect() {
  grep -qxF -- "$1" "$tmp/out" || fail "no line: $1"
}
for way in coroutine blocking; do
  expect "$way db.create: {\"name\":\"${way}_docs\",\"ok\":true}"
  expect "$way db.select: ${way}_docs"
  expect "$way doc.add: {\"id\":0}"
  expect "$way db.delete: {\"name\":\"${way}_docs\",\"ok\":true}"
done
grep -qF 'coroutine search.query: {"hits":[{"document":{"title":"hello from a coroutine"}' "$tmp/out" || fail "coroutine search"
grep -qF 'blocking search.query: {"hits":[{"document":{"title":"hello from plain code"}' "$tmp/out" || fail "blocking search"
# Each way lists its own database only: the other one is gone or not made yet.
expect 'coroutine db.list: {"count":1,"databases":["coroutine_docs"]}'
expect 'blocking db.list: {"count":1,"databases":["blocking_docs"]}'
[ "$(wc -l <"$tmp/out")" -eq 12 ] || fail "expected 12 lines"
# Both selections were locked steps: the lock file is beside the socket.
[ -f "$tmp/index.sock.lock" ] || fail "no selection lock was taken"
echo "ok"
