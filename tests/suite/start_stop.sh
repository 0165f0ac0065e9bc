#!/usr/bin/env bash
# The suite end to end: `velk_indexer --start` registers and starts the server and the UI with the
# development supervisor, the started server answers on the default socket, `--stop` stops both,
# and nothing the test ran outlives it.
# Usage: start_stop.sh VELK_INDEXER DEV_INDEX_SERVER DEV_PROC_SERVER
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 VELK_INDEXER DEV_INDEX_SERVER DEV_PROC_SERVER" >&2
  exit 2
fi
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is needed (scripts/setup installs it)" >&2; exit 1; }
done
indexer=$(realpath "$1") index_server=$(realpath "$2") proc_server=$(realpath "$3")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velk-suite.XXXXXX")
# Every process the supervisor runs inherits this variable, so anything left behind is found by
# it, whatever its pid or name.
mark="VELK_SUITE_RUN=$tmp"
supervisor_pid=""

# Running and not a zombie. The state follows the last ')' of the stat line (names may hold any).
alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Live processes carrying this run's mark, one pid per line, sorted.
marked() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    if grep -qzxF "$mark" "$f" 2>/dev/null && alive "$pid"; then echo "$pid"; fi
  done | sort -n
}

# wait_gone PID SECONDS: true once PID has ended.
wait_gone() {
  local tries=$(($2 * 10))
  while alive "$1"; do
    [ "$tries" -gt 0 ] || return 1
    tries=$((tries - 1))
    sleep 0.1
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$supervisor_pid" ]; then
    # Its shutdown stops the programs it runs.
    kill -TERM "$supervisor_pid" 2>/dev/null || true
    wait_gone "$supervisor_pid" 30 || kill -KILL "$supervisor_pid" 2>/dev/null || true
    wait "$supervisor_pid" 2>/dev/null || true
  fi
  # Only what still carries this run's mark, so a reused pid is never hit.
  local pid
  for pid in $(marked); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  if [ -s "$tmp/supervisor.log" ]; then
    echo "--- supervisor log" >&2
    cat "$tmp/supervisor.log" >&2
  fi
  exit 1
}

# run CMD...: its stdout in $tmp/out, its stderr in $tmp/err, its status in $rc.
run() {
  rc=0
  "$@" >"$tmp/out" 2>"$tmp/err" || rc=$?
}

# expect WHAT STATUS LINE...: the last run ended with STATUS, printed exactly these lines on
# stdout and nothing on stderr.
expect() {
  local what=$1 status=$2
  shift 2
  [ "$rc" -eq "$status" ] || fail "$what: status $rc, expected $status; stderr: $(cat "$tmp/err")"
  diff -u <(printf '%s\n' "$@") "$tmp/out" >"$tmp/diff" || fail "$what: unexpected stdout:"$'\n'"$(cat "$tmp/diff")"
  [ ! -s "$tmp/err" ] || fail "$what: unexpected stderr: $(cat "$tmp/err")"
}

# The supervisor's own view of the service, as compact JSON.
service_status() {
  curl -sS --fail --max-time 30 --unix-socket "$VELK_PROC_SOCKET" -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"service.status","params":{"name":"velk_indexer"}}' \
    http://localhost/rpc | jq -c '.result'
}

# The environment both the program and the supervisor see; never the real HOME or /run.
export HOME="$tmp/home"
export VELK_PROC_SOCKET="$tmp/proc.sock"
# Only the registration may give the components their log filter.
unset VELK_LOG
mkdir -p "$HOME"
cd "$tmp"
server_socket="$HOME/velk/var/sockets/velk_indexer_server.sock"

# The program directory: velk_indexer with its two components beside it. A copy, not a link:
# the program looks for them next to its resolved executable.
bin="$tmp/bin"
mkdir "$bin"
cp "$indexer" "$bin/velk_indexer"
cp "$index_server" "$bin/velk_indexer_server"
cat >"$bin/velk_indexer_ui" <<EOF
#!/bin/sh
# Stand-in for the admin UI: records its pid and runs until signalled.
echo \$\$ >"$tmp/ui.pid"
exec sleep infinity
EOF
chmod +x "$bin/velk_indexer_ui"

env "$mark" "$proc_server" --socket "$VELK_PROC_SOCKET" >"$tmp/supervisor.log" 2>&1 &
supervisor_pid=$!
for _ in $(seq 300); do
  grep -q '^listening on ' "$tmp/supervisor.log" && break
  alive "$supervisor_pid" || fail "the supervisor exited at start"
  sleep 0.1
done
grep -q '^listening on ' "$tmp/supervisor.log" || fail "the supervisor did not come up within 30 s"

# --start: both components running, reported with the server's pid.
run "$bin/velk_indexer" --start
[ "$rc" -eq 0 ] || fail "--start: status $rc; stderr: $(cat "$tmp/err")"
server_pid=$(sed -n '1s/^velk_indexer started successfully (pid: Some(\([0-9][0-9]*\)))$/\1/p' "$tmp/out")
[ -n "$server_pid" ] || fail "--start: first line is not a start report with a pid: $(cat "$tmp/out")"
expect "--start" 0 "velk_indexer started successfully (pid: Some($server_pid))" "velk_indexer started successfully"

status=$(service_status) || fail "service.status failed after --start"
[ "$(jq -r .state <<<"$status")" = running ] || fail "after --start the service is not running: $status"
[ "$(jq -r .pid <<<"$status")" = "$server_pid" ] || fail "--start printed pid $server_pid, the supervisor reports $status"

alive "$server_pid" || fail "the server (pid $server_pid) is not running after --start"
[ "$(readlink "/proc/$server_pid/exe")" = "$(readlink -f "$bin/velk_indexer_server")" ] ||
  fail "pid $server_pid is not the velk_indexer_server beside the program: $(readlink "/proc/$server_pid/exe")"
grep -qzxF VELK_LOG=info "/proc/$server_pid/environ" || fail "the server was not given VELK_LOG=info"
[ -s "$tmp/ui.pid" ] || fail "velk_indexer_ui was not started"
ui_pid=$(cat "$tmp/ui.pid")
alive "$ui_pid" || fail "the UI (pid $ui_pid) is not running after --start"
grep -qzxF VELK_LOG=info "/proc/$ui_pid/environ" || fail "the UI was not given VELK_LOG=info"
expected_running=$(printf '%s\n' "$supervisor_pid" "$server_pid" "$ui_pid" | sort -n)
[ "$(marked)" = "$expected_running" ] ||
  fail "expected exactly the supervisor, the server and the UI, found pids: $(marked | tr '\n' ' ')"

# The started server answers on the default socket, which the program finds from HOME alone.
# The server has bound the socket before the settle time ends, so it is there by now.
[ -S "$server_socket" ] || fail "the started server did not create $server_socket"
run "$bin/velk_indexer" health
expect "health through the default socket" 0 "{" '  "status": "ok"' "}"

# Starting a running suite again registers it again and reports the same server.
run "$bin/velk_indexer" --start
expect "second --start" 0 "velk_indexer started successfully (pid: Some($server_pid))" "velk_indexer started successfully"
[ "$(marked)" = "$expected_running" ] || fail "a second --start changed the processes: $(marked | tr '\n' ' ')"

# --stop: both components gone, and the server's socket with them.
run "$bin/velk_indexer" --stop
expect "--stop" 0 "velk_indexer stopped successfully" "velk_indexer stopped successfully"
# The supervisor answers the stop once it has reaped both; a short grace only against slow /proc.
wait_gone "$server_pid" 5 || fail "the server (pid $server_pid) is still running after --stop"
wait_gone "$ui_pid" 5 || fail "the UI (pid $ui_pid) is still running after --stop"
[ "$(marked)" = "$supervisor_pid" ] || fail "processes left after --stop: $(marked | tr '\n' ' ')"
status=$(service_status) || fail "service.status failed after --stop"
[ "$(jq -r .state <<<"$status")" = exited ] || fail "after --stop the service is not exited: $status"
[ "$(jq -r 'has("pid")' <<<"$status")" = false ] || fail "a stopped service still reports a pid: $status"

[ ! -e "$server_socket" ] || fail "$server_socket is left after --stop"
run "$bin/velk_indexer" health
[ "$rc" -eq 1 ] || fail "health after --stop: status $rc, expected 1"
[ "$(cat "$tmp/err")" = "Error: Connection error: Failed to connect to $server_socket: No such file or directory" ] ||
  fail "health after --stop: unexpected stderr: $(cat "$tmp/err")"

run "$bin/velk_indexer" --stop
expect "second --stop" 0 "velk_indexer is already stopped" "velk_indexer stopped successfully"

# The supervisor itself ends cleanly, and nothing of this run is left.
kill -TERM "$supervisor_pid"
wait_gone "$supervisor_pid" 30 || fail "the supervisor did not exit within 30 s of SIGTERM"
supervisor_status=0
wait "$supervisor_pid" || supervisor_status=$?
supervisor_pid=""
[ "$supervisor_status" -eq 0 ] || fail "the supervisor exited with status $supervisor_status"
[ ! -e "$VELK_PROC_SOCKET" ] || fail "the supervisor left its socket behind"
[ -z "$(marked)" ] || fail "processes left at the end: $(marked | tr '\n' ' ')"
echo "PASS"
