#!/usr/bin/env bash
# Runs the first session of README.md exactly as written: the block between its
# "first-session:begin" and "first-session:end" marks. The program is started as `make run`
# starts it, in a fresh folder `run/` of a temporary project folder, inside a network namespace
# of its own (only its loopback interface up), so it listens on its usual ports without meeting
# any other program of this machine. The session then runs in the same namespace and folder, and
# the script checks what the session left: every task it started ended well (the session's own
# last step waits for the buyer's payment). Needs root (for the namespace), curl, jq, ffmpeg and sqlite3.
#
#   scripts/readme-session.sh [build-folder]      (default: build)
#
# With ZULN_SESSION_FAST=1 the program gets short consensus time-outs (a block a second instead
# of every 20 s), as the tests use; the session's commands are the same. Exit code 2 means the
# session could not be run here (not root, a tool missing), which CTest reports as skipped.
#
# Exit code 0 when the session ran and its results hold; the program's output and the session's
# are kept in the temporary folder printed at the end when something failed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
[ -x "$BUILD/zuln" ] || { echo "readme-session: no program at $BUILD/zuln (make build first)" >&2; exit 2; }
for tool in curl jq ffmpeg sqlite3 ip; do
  command -v "$tool" >/dev/null || { echo "readme-session: $tool is needed" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "readme-session: run as root (a network namespace of its own)" >&2; exit 2; }

WORK="$(mktemp -d /tmp/zuln-readme.XXXXXX)"
NS="${ZULN_SESSION_NETNS:-zuln-readme-$$}"  # the namespace's name may be given
NS_MADE=0
PID=""
SESSION=""
ok=0
# Every limit below adds up to less than the test's own time-out, so the cleanup always runs.
cleanup() {
  if [ -n "$SESSION" ] && kill -0 "$SESSION" 2>/dev/null; then
    pkill -TERM -s "$SESSION" 2>/dev/null || true
    kill -TERM "$SESSION" 2>/dev/null || true
  fi
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    for _ in $(seq 1 120); do kill -0 "$PID" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$PID" 2>/dev/null || true
  fi
  if [ "$NS_MADE" -eq 1 ]; then ip netns delete "$NS" 2>/dev/null || true; fi
  if [ "$ok" -eq 1 ]; then
    rm -rf "$WORK"
  else
    echo "readme-session: failed; the program's and the session's output are in $WORK" >&2
  fi
}
trap cleanup EXIT

# The session, as the README shows it.
awk '/<!-- first-session:end -->/ { inside = 0 }
     inside && !/^```/ { print }
     /<!-- first-session:begin -->/ { inside = 1 }' "$ROOT/README.md" > "$WORK/session.sh"
[ -s "$WORK/session.sh" ] || { echo "readme-session: no first session in README.md" >&2; exit 1; }

ip netns add "$NS"
NS_MADE=1
ip netns exec "$NS" ip link set lo up

# As `make run` does: the program in ./run, started from the build folder.
mkdir -p "$WORK/run"
if [ "${ZULN_SESSION_FAST:-0}" = 1 ]; then
  printf '[consensus]\ntimeout_propose = "1s"\ntimeout_prevote = "200ms"\ntimeout_precommit = "200ms"\ntimeout_commit = "1s"\n' \
    > "$WORK/run/zuln.toml"
fi
(cd "$WORK/run" && exec ip netns exec "$NS" "$BUILD/zuln" >"$WORK/run/stdout.txt" 2>"$WORK/run/stderr.txt") &
PID=$!
for _ in $(seq 1 360); do
  grep -q "^Ctrl-C stops it." "$WORK/run/stdout.txt" 2>/dev/null && break
  kill -0 "$PID" 2>/dev/null || { echo "readme-session: the program ended at start" >&2; tail -20 "$WORK/run/stderr.txt" >&2; exit 1; }
  sleep 0.5
done
grep -q "^Ctrl-C stops it." "$WORK/run/stdout.txt" || { echo "readme-session: the program did not start" >&2; exit 1; }
sed -n '/^zuln is running/,/^Ctrl-C stops it./p' "$WORK/run/stdout.txt"

echo "readme-session: running the README's first session"
# In a session of its own, so that the cleanup can end it and everything it started.
setsid bash -c 'cd "$1" && exec timeout 480 ip netns exec "$2" bash -euo pipefail -x session.sh' _ "$WORK" "$NS" \
  >"$WORK/session.out" 2>&1 &
SESSION=$!
if ! wait "$SESSION"; then
  SESSION=""
  echo "readme-session: the session failed:" >&2
  # Without the trace of the commands, which shows this throwaway network's secrets.
  grep -v '^+' "$WORK/session.out" | tail -40 >&2
  exit 1
fi
SESSION=""
# The answers, without the trace of the commands (which shows this throwaway network's secrets).
grep -v '^+' "$WORK/session.out" || true

# What the session started: the import and the transfer, the publish, the download and the buy
# run as tasks of the client; each must end well (5; 6 hands on to a next task; 7, a
# transaction that timed out, and -1 are failures).
CL="$WORK/run/.data/.cl"
sql() { sqlite3 -cmd '.timeout 10000' "$CL" "$1"; }
for _ in $(seq 1 60); do
  failed="$(sql "SELECT count(*) FROM task WHERE status IN (-1, 7)")"
  open="$(sql "SELECT count(*) FROM task WHERE status NOT IN (5, 6, 7, -1)")"
  [ "$failed" -eq 0 ] || { echo "readme-session: a task failed:" >&2; sql "SELECT task_id, type, status, msg FROM task" >&2; exit 1; }
  [ "$open" -eq 0 ] && break
  sleep 2
done
[ "$open" -eq 0 ] || { echo "readme-session: tasks did not end:" >&2; sql "SELECT task_id, type, status, msg FROM task" >&2; exit 1; }
echo "readme-session: every task of the session ended well:"
sql "SELECT type, status FROM task"
ok=1
