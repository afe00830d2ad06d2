#!/usr/bin/env bash
# The mirror rig for the demo and benchmarks: a release published with
# skyrelm-release, served by nginx on 127.0.0.1 as one lookup server and N
# mirrors (free ports), with the same fault switches as tests/rig/mirror_rig.h.
#
#   scripts/mirror_rig.sh start DIR [--mirrors N] [--version V] [--level L]
#                                   (--product PRODUCT_DIR | --synthetic FILES MEGABYTES)
#   scripts/mirror_rig.sh fault DIR (lookup|mirror1..mirrorN) (none|slow_first_byte|slow_body|
#                                   unavailable|closed_connection|stalled_body)
#   scripts/mirror_rig.sh stop DIR
#
# start prints, and writes to DIR/rig.env, SKYRELM_LOOKUP_URL (for the
# installer) and MIRROR_URLS (each mirror's base URL). Served files live in
# DIR/mirrors/skyrelm10/VERSION/ and DIR/lookup/_lookup_10_/. DIR must be
# reachable by nginx workers (they run as nobody when started by root).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,16p' "$0"; exit 2; }
shift 2

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

nginx_conf() {  # name port doc_root stall_port
  local d="$dir/$1" f="$dir/faults/$1/"
  mkdir -p "$d" "$f"
  cat >"$d/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $d/nginx.pid;
error_log $d/error.log;
load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;
worker_shutdown_timeout 1s;
events { worker_connections 1024; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/client_body; proxy_temp_path $d/proxy; fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi; scgi_temp_path $d/scgi;
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$2;
    root $3;
    location / {
      proxy_buffering off;
      if (-f ${f}unavailable) { return 503; }
      if (-f ${f}closed_connection) { return 444; }
      if (-f ${f}slow_body) { set \$limit_rate 256k; }
      if (-f ${f}slow_first_byte) { echo_sleep 0.5; echo_exec @files; }
      if (-f ${f}stalled_body) { proxy_pass http://127.0.0.1:$4; }
    }
    location @files { }
  }
}
CONF
  /usr/sbin/nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" >"$d/stdout.txt" 2>&1 &
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "mirror_rig: nothing answers on port $1" >&2; return 1
}

case "$cmd" in
start)
  mirrors=2; version=10.00r1; level=1; product=""; files=""; megabytes=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --mirrors) mirrors="$2"; shift 2 ;;
      --version) version="$2"; shift 2 ;;
      --level) level="$2"; shift 2 ;;
      --product) product="$2"; shift 2 ;;
      --synthetic) files="$2"; megabytes="$3"; shift 3 ;;
      *) echo "mirror_rig: unknown option $1" >&2; exit 2 ;;
    esac
  done
  mkdir -p "$dir"; chmod 755 "$dir"
  tool="$root/build/release/skyrelm-release"
  if [ ! -x "$tool" ]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/release" --target skyrelm-release >/dev/null
  fi
  if [ -n "$files" ]; then
    product="$dir/product"
    rm -rf "$product"
    # Pseudo-random (incompressible) files of mixed sizes under common/.
    /usr/bin/python3 - "$product" "$files" "$megabytes" <<'PY'
import os, random, sys
root, n, total = sys.argv[1], int(sys.argv[2]), int(float(sys.argv[3]) * 1024 * 1024)
rnd = random.Random(10)
weights = [(1, 40), (4, 30), (10, 20), (20, 9), (200, 1)]
sizes = []
for i in range(n):
    k = i % 100
    w = 1 if k < 40 else 4 if k < 70 else 10 if k < 90 else 20 if k < 99 else 200
    sizes.append(w * 1000 + rnd.randrange(500))
scale = total / sum(sizes)
for i, s in enumerate(sizes):
    rel = "common/Resources/folder %d/file_%d.bin" % (i // 50, i)
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(rnd.randbytes(int(s * scale)))
PY
  fi
  [ -n "$product" ] || { echo "mirror_rig: give --product DIR or --synthetic FILES MEGABYTES" >&2; exit 2; }
  "$tool" build --product "$product" --version "$version" --out "$dir/mirrors/skyrelm10" --level "$level" --replace
  chmod -R a+rX "$dir/mirrors"

  stall_port=$(free_port)
  /usr/bin/python3 "$root/tests/rig/stall_server.py" "$stall_port" 1048576 524288 >/dev/null 2>&1 &
  echo $! >"$dir/stall.pid"

  lookup_port=$(free_port)
  mkdir -p "$dir/lookup/_lookup_10_"
  for page in new_full_installer_330 new_demo_installer_330 installer_support_330 installer_about_analytics; do
    echo "<html><body>$page</body></html>" >"$dir/lookup/_lookup_10_/$page.html"
  done
  nginx_conf lookup "$lookup_port" "$dir/lookup" "$stall_port"
  servers=(); urls=""
  for i in $(seq 1 "$mirrors"); do
    port=$(free_port)
    nginx_conf "mirror$i" "$port" "$dir/mirrors" "$stall_port"
    servers+=(--server "127.0.0.1:$port/skyrelm10/=Mirror $i")
    urls="$urls http://127.0.0.1:$port/skyrelm10/"
  done
  "$tool" lookup --out "$dir/lookup" --final "$version" "${servers[@]}"
  chmod -R a+rX "$dir/lookup"
  wait_port "$lookup_port"
  for u in $urls; do p="${u#http://127.0.0.1:}"; wait_port "${p%%/*}"; done
  {
    echo "SKYRELM_LOOKUP_URL=http://127.0.0.1:$lookup_port"
    echo "MIRROR_URLS=\"${urls# }\""
    echo "RELEASE_DIR=$dir/mirrors/skyrelm10/$version"
  } >"$dir/rig.env"
  cat "$dir/rig.env"
  ;;
fault)
  server="${1:?server}"; fault="${2:?fault}"
  f="$dir/faults/$server"
  [ -d "$f" ] || { echo "mirror_rig: no server $server in $dir" >&2; exit 2; }
  rm -f "$f"/slow_first_byte "$f"/slow_body "$f"/unavailable "$f"/closed_connection "$f"/stalled_body
  case "$fault" in
    none) ;;
    slow_first_byte|slow_body|unavailable|closed_connection|stalled_body) : >"$f/$fault" ;;
    *) echo "mirror_rig: unknown fault $fault" >&2; exit 2 ;;
  esac
  ;;
stop)
  for pidfile in "$dir"/*/nginx.pid; do
    [ -f "$pidfile" ] && kill -QUIT "$(cat "$pidfile")" 2>/dev/null || true
  done
  [ -f "$dir/stall.pid" ] && kill "$(cat "$dir/stall.pid")" 2>/dev/null || true
  rm -f "$dir/stall.pid"
  ;;
*) sed -n '2,16p' "$0"; exit 2 ;;
esac
