# Sourced by the load benchmarks: waiting for a listener, and nginx serving one static file as the
# yardstick our servers are compared with.

# wait_port <port> <caller name>: waits until something accepts connections on 127.0.0.1:<port>.
wait_port() {
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "$2: nothing listens on port $1" >&2
  exit 1
}

# start_nginx_static <folder> <port> <file> <content type> <caller name>: nginx in the foreground,
# a child of the caller, with its configuration and logs in <folder>, answering every path with
# <file>. Sets NGINX_PID; returns once the port accepts connections.
start_nginx_static() {
  local dir=$1 port=$2 file=$3 type=$4
  mkdir -p "$dir/www" "$dir/logs"
  cp "$file" "$dir/www/static"
  chmod -R a+rX "$dir"
  # nginx's workers run as another user: they must be able to pass through the folder that holds
  # <folder> too (mktemp -d makes it private), or every request answers 404.
  chmod a+x "$(dirname "$dir")"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type $type;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
    location / { try_files /static =404; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf" &
  NGINX_PID=$!
  wait_port "$port" "$5"
}

# wrk_summary: reads the output of `wrk --latency` and prints
# "<requests/s> <p50 ms> <p99 ms> <requests>".
wrk_summary() {
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      if (v ~ /s$/) return v * 1000
      return v + 0
    }
    / requests in / { n = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %.3f %d\n", rps, p50, p99, n }'
}

# wrk_measure <wrk arguments...>: one wrk run with its latency distribution; prints
# "<requests/s> <p50 ms> <p99 ms>".
wrk_measure() {
  wrk --latency "$@" | wrk_summary | cut -d' ' -f1-3
}

# median_of <column> <file>: the median of one column of wrk_measure lines (the lower middle for
# an even count), so that one run disturbed by other load on the machine moves nothing.
median_of() {
  awk -v c="$1" '{ print $c }' "$2" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# report_pair <caller> <label of ours> <file of ours> <label of the yardstick> <file of the
# yardstick>: the medians of rate, p50 and p99 of both, and the ratios (rate ours/yardstick,
# p99 ours/yardstick).
report_pair() {
  local caller=$1 ours_label=$2 ours=$3 theirs_label=$4 theirs=$5
  local r1 r2 p50a p50b p99a p99b
  r1=$(median_of 1 "$ours"); r2=$(median_of 1 "$theirs")
  p50a=$(median_of 2 "$ours"); p50b=$(median_of 2 "$theirs")
  p99a=$(median_of 3 "$ours"); p99b=$(median_of 3 "$theirs")
  echo "$caller: $ours_label $r1 requests/s, p50 $p50a ms, p99 $p99a ms"
  echo "$caller: $theirs_label $r2 requests/s, p50 $p50b ms, p99 $p99b ms"
  awk -v a="$r1" -v b="$r2" -v c="$p99a" -v d="$p99b" \
    -v who="$caller" 'BEGIN { printf "%s: ratio rate %.2f, ratio p99 %.2f\n", who, a / b, (d > 0 ? c / d : 0) }'
  echo "$caller: load average $(cut -d' ' -f1-3 /proc/loadavg)"
}
