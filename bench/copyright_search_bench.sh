#!/usr/bin/env bash
# Requests per second and p99 latency of two index reads of the chain REST server over 100,000
# copyright rows with Chinese titles, with wrk (64 connections), each beside nginx serving a static
# file of the same size as the answer, in the same run:
#   - the combined search "/copyright/queryResource" for a word of the titles;
#   - the download ranking "/copyright/topcopyright" (first page of ten).
# The program (build/zuln) makes its local network on a first start in a temporary working folder
# on free loopback ports (with the search dictionary beside it), is stopped, gets the rows written
# into its index file with the sqlite3 tool, and is started again.
#
# Usage: bench/copyright_search_bench.sh [build folder] [seconds]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-build}" && pwd)
SECS=${2:-5}
ROWS=${ROWS:-100000}
CONNECTIONS=${WRK_CONNECTIONS:-64}
THREADS=${WRK_THREADS:-4}
. "$(dirname "$0")/zuln_program.sh"
bench_prepare copyright_search_bench "$BUILD/zuln" wrk nginx curl python3 sqlite3
. "$(dirname "$0")/nginx_static.sh"
[ -f "$ROOT/dict/dictionary.txt" ] || { echo "copyright_search_bench: dictionary missing: run scripts/install-deps" >&2; exit 1; }
REST=$(free_port)
write_zuln_settings "$TMP/run" "$REST"
install -D -m 644 "$ROOT/dict/dictionary.txt" "$TMP/run/dict/dictionary.txt"
start() { start_zuln "$BUILD/zuln" "$TMP/run" "$REST" "$TMP/out" copyright_search_bench; }
start
kill -TERM "$PID"
wait "$PID" 2>/dev/null || true
PID=""
# Titles from a few Chinese words and a number; one creator in a hundred bound to a publisher.
sqlite3 "$TMP/run/.data/.bl" <<SQL
CREATE TEMP TABLE w(i INTEGER PRIMARY KEY, t TEXT);
INSERT INTO w(i, t) VALUES (0, '流浪地球'), (1, '中华人民共和国'), (2, '纪录片'), (3, '高清电影'), (4, '音乐专辑'),
  (5, '春节联欢晚会'), (6, '科学探索'), (7, '历史故事');
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < $ROWS)
INSERT INTO copyright (datahash, creator, status, title, token, price, chargeRate, files, size, createTimeStamp,
                       downloadNum, origin_datahash, author)
SELECT 'QmBench' || x, 'zuln1creator' || (x % 1000), 1,
       (SELECT t FROM w WHERE i = x % 8) || (SELECT t FROM w WHERE i = (x / 8) % 8) || '第' || x || '集',
       'kqz', '1.000000', '0.1', '{"is_dir":false,"size":10,"name":"video' || x || '.mp4","content":null}', 10 + x % 97,
       x, x % 1013, 'O' || x, 'author'
FROM n;
WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < 999)
INSERT INTO bindinfo (id, intro, creator, status, createTimeStamp)
SELECT 'pub' || x, '发行方' || x, 'zuln1creator' || x, 1, x FROM n WHERE x % 100 = 0;
SQL
start

SEARCH='{"name":"流浪地球","page":"1","pagesize":"10","sort_type":"1"}'
TOP='{"page":"1","page_size":"10"}'
curl -sf -X POST -H 'Content-Type: application/json' -d "$SEARCH" "http://127.0.0.1:$REST/copyright/queryResource" \
  >"$TMP/search.json"
python3 - "$TMP/search.json" <<'PY'
import base64, json, sys
env = json.load(open(sys.argv[1]))
rows = json.loads(base64.b64decode(env["data"]))["resources"]
if env["status"] != "1" or not rows:
    sys.exit("copyright_search_bench: unexpected search answer %r" % env)
PY
curl -sf -X POST -H 'Content-Type: application/json' -d "$TOP" "http://127.0.0.1:$REST/copyright/topcopyright" \
  >"$TMP/top.json"
grep -q '"status":"1"' "$TMP/top.json" || { echo "copyright_search_bench: unexpected answer $(cat "$TMP/top.json")" >&2; exit 1; }

post_script() {
  python3 - "$1" "$2" <<'PY'
import json, sys
body = sys.argv[2]
open(sys.argv[1], "w").write(
    'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' % json.dumps(body, ensure_ascii=False))
PY
}
post_script "$TMP/search.lua" "$SEARCH"
post_script "$TMP/top.lua" "$TOP"

run() { wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECS}s" --latency "$@"; }
report() {  # <label> <reply file> <wrk script> <path>
  NGINX_PORT=$(free_port)
  start_nginx_static "$TMP/nginx-$1" "$NGINX_PORT" "$2" application/json copyright_search_bench
  local ours nginx
  ours=$(run -s "$3" "http://127.0.0.1:$REST$4")
  nginx=$(run "http://127.0.0.1:$NGINX_PORT/")
  kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
  local ours_rps nginx_rps ours_p99 nginx_p99
  ours_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$ours")
  nginx_rps=$(awk '/Requests\/sec/ {print $2}' <<<"$nginx")
  ours_p99=$(awk '$1=="99%" {print $2}' <<<"$ours")
  nginx_p99=$(awk '$1=="99%" {print $2}' <<<"$nginx")
  echo "$4 over $ROWS rows ($(wc -c <"$2") bytes): ours ${ours_rps} req/s p99 ${ours_p99}; nginx ${nginx_rps} req/s p99 ${nginx_p99}"
  awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "ratio of rates: %.2f\n", a / b }'
}
report search "$TMP/search.json" "$TMP/search.lua" /copyright/queryResource
report top "$TMP/top.json" "$TMP/top.lua" /copyright/topcopyright
