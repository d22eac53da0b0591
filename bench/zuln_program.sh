# Sourced by the benchmarks that run the built program: free loopback ports, a settings file that
# puts every server of the program on one, and a start that waits for the chain REST server.

# bench_prepare <caller name> <program> <tools...>: checks the tools and the program, makes TMP and
# sets a trap that stops PID and NGINX_PID and removes TMP when the caller ends.
bench_prepare() {
  local name=$1 program=$2
  shift 2
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 1; }
  done
  [ -x "$program" ] || { echo "$name: $program is missing" >&2; exit 1; }
  TMP=$(mktemp -d)
  PID=""
  NGINX_PID=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}

# free_port: a loopback port nothing listens on now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# write_zuln_settings <folder> <rest port>: zuln.toml with free ports and a 1 s block interval.
write_zuln_settings() {
  mkdir -p "$1"
  cat >"$1/zuln.toml" <<TOML
[ports]
api = $(free_port)
gateway = $(free_port)
ipfs_api = $(free_port)
ipfs_swarm = $(free_port)
rpc = $(free_port)
rest = $2
prometheus = $(free_port)
p2p = $(free_port)
[consensus]
timeout_commit = "1s"
TOML
}

# start_zuln <program> <folder> <rest port> <output file> <caller name>: starts the program in the
# folder, sets PID and returns once "/node_info" answers (exits after a minute without one).
start_zuln() {
  (cd "$2" && exec "$1" >"$4" 2>&1) &
  PID=$!
  for _ in $(seq 1 600); do
    curl -sf "http://127.0.0.1:$3/node_info" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$5: no answer; $(cat "$4")" >&2
  exit 1
}
