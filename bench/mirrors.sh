# Shell helpers (sourced) for the demo and the benchmarks: one private nginx
# on 127.0.0.1 serving a lookup server and N mirrors, each on a free port.
#
#   mirrors_start WORK LOOKUP_ROOT MIRROR_ROOT N   sets LOOKUP_PORT, MIRROR_PORTS[]
#   mirrors_stop                                  stops it (by pid)
#
# Files served must be world-readable (nginx workers run as nobody under root).

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

NGINX_PID=""
NGINX_DIR=""

mirrors_start() {
  local work="$1" lookup_root="$2" mirror_root="$3" count="$4"
  NGINX_DIR="$work/nginx"
  mkdir -p "$NGINX_DIR"
  chmod 755 "$work" "$NGINX_DIR"
  LOOKUP_PORT=$(free_port)
  MIRROR_PORTS=()
  local servers="    server { listen 127.0.0.1:$LOOKUP_PORT; root $lookup_root; }"$'\n'
  for ((i = 0; i < count; i++)); do
    local p; p=$(free_port)
    MIRROR_PORTS+=("$p")
    servers+="    server { listen 127.0.0.1:$p; root $mirror_root; }"$'\n'
  done
  cat > "$NGINX_DIR/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $NGINX_DIR/nginx.pid;
error_log $NGINX_DIR/error.log;
events { worker_connections 1024; }
http {
    access_log $NGINX_DIR/access.log;
    client_body_temp_path $NGINX_DIR/client_temp;
    proxy_temp_path $NGINX_DIR/proxy_temp;
    fastcgi_temp_path $NGINX_DIR/fastcgi_temp;
    uwsgi_temp_path $NGINX_DIR/uwsgi_temp;
    scgi_temp_path $NGINX_DIR/scgi_temp;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 100000;
$servers}
CONF
  nginx -p "$NGINX_DIR" -e "$NGINX_DIR/error.log" -c "$NGINX_DIR/nginx.conf" &
  NGINX_PID=$!
  local port
  for port in "$LOOKUP_PORT" "${MIRROR_PORTS[@]}"; do
    local tries=0
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      tries=$((tries + 1))
      if ((tries > 100)) || ! kill -0 "$NGINX_PID" 2>/dev/null; then
        echo "mirrors: nginx did not come up:" >&2
        cat "$NGINX_DIR/error.log" >&2 || true
        return 1
      fi
      sleep 0.05
    done
  done
}

mirrors_stop() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then
    kill -QUIT "$NGINX_PID" 2>/dev/null || true
    local tries=0
    while kill -0 "$NGINX_PID" 2>/dev/null && ((tries < 100)); do sleep 0.05; tries=$((tries + 1)); done
    kill -KILL "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  NGINX_PID=""
}
