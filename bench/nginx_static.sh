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
