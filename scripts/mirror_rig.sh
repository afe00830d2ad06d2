#!/usr/bin/env bash
# The mirror rig for the demo and benchmarks: a release published with
# skyrelm-release, served by nginx on 127.0.0.1 as one lookup server and N
# mirrors (free ports), with the same fault switches as tests/rig/mirror_rig.h.
#
#   scripts/mirror_rig.sh start DIR [--mirrors N] [--version V] [--level L]
#                                   (--product PRODUCT_DIR | --synthetic FILES MEGABYTES)
#   scripts/mirror_rig.sh publish DIR --product PRODUCT_DIR --version V [--level L]
#   scripts/mirror_rig.sh fault DIR (lookup|mirror1..mirrorN) (none|slow_first_byte|slow_body|
#                                   unavailable|closed_connection|stalled_body|not_found)
#   scripts/mirror_rig.sh stop DIR
#
# start prints, and writes to DIR/rig.env, SKYRELM_LOOKUP_URL and
# SKYRELM_TRUSTED_KEYS (for the installer), MIRROR_URLS (each mirror's base
# URL), FINAL_VERSION and RELEASE_DIR. Every release and server list is signed
# with a key made by start in DIR/keys/. publish builds a new version as an update of FINAL_VERSION
# (--previous its directory.txt), makes it the lookup server's final version
# and rewrites rig.env. Served files live in DIR/mirrors/skyrelm10/VERSION/
# and DIR/lookup/_lookup_10_/. DIR must be reachable by nginx workers (they
# run as nobody when started by root). stop waits until the servers are gone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmd="${1:-}"; dir="${2:-}"
[ -n "$cmd" ] && [ -n "$dir" ] || { sed -n '2,20p' "$0"; exit 2; }
shift 2

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Replaces @NAME@ in the text ($1) by each NAME=VALUE argument after it.
fill_template() {
  local text="$1" pair; shift
  shopt -u patsub_replacement 2>/dev/null || true  # '&' in a value stays '&'
  for pair in "$@"; do text="${text//@${pair%%=*}@/${pair#*=}}"; done
  printf '%s\n' "$text"
}

# The same configuration and fault locations as the C++ rig (tests/rig/*.conf.in).
nginx_conf() {  # name port doc_root stall_port
  local d="$dir/$1/" f="$dir/faults/$1/" locations
  mkdir -p "$d" "$f"
  locations=$(fill_template "$(cat "$root/tests/rig/mirror_faults.conf.in")" \
    "FAULTS=$f" "DELAY=0.5" "SLOW_RATE=256k" "STALL_PORT=$4")
  fill_template "$(cat "$root/tests/rig/nginx.conf.in")" \
    "DIR=$d" "PORT=$2" "ROOT=$3" "WORKERS=2" "HTTP=" "LISTEN=" "LOCATIONS=$locations" >"$d/nginx.conf"
  /usr/sbin/nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" >"$d/stdout.txt" 2>&1 &
}

wait_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "mirror_rig: nothing answers on port $1" >&2; return 1
}

tool="$root/build/release/skyrelm-release"
ensure_tool() {
  if [ ! -x "$tool" ]; then
    cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$root/build/release" --target skyrelm-release >/dev/null
  fi
}

# Points the lookup server's lists at version $1 over the mirrors in $urls.
write_lookup() {
  local servers=() i=0 u
  for u in $urls; do
    i=$((i + 1))
    servers+=(--server "${u#http://}=Mirror $i")
  done
  "$tool" lookup --out "$dir/lookup" --final "$1" "${servers[@]}" --sign-key "$dir/keys/release.key"
  chmod -R a+rX "$dir/lookup"
}

write_env() {  # lookup_url final_version
  {
    echo "SKYRELM_LOOKUP_URL=$1"
    echo "SKYRELM_TRUSTED_KEYS=$dir/keys/release.pub"
    echo "MIRROR_URLS=\"${urls# }\""
    echo "FINAL_VERSION=$2"
    echo "RELEASE_DIR=$dir/mirrors/skyrelm10/$2"
  } >"$dir/rig.env.new"
  mv "$dir/rig.env.new" "$dir/rig.env"
  cat "$dir/rig.env"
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
  ensure_tool
  if [ -n "$files" ]; then
    product="$dir/product"
    rm -rf "$product"
    /usr/bin/python3 "$root/bench/make_product.py" "$product" --files "$files" \
      --bytes "$(/usr/bin/python3 -c 'import sys; print(int(float(sys.argv[1]) * 1048576))' "$megabytes")"
  fi
  [ -n "$product" ] || { echo "mirror_rig: give --product DIR or --synthetic FILES MEGABYTES" >&2; exit 2; }
  rm -rf "$dir/keys"; mkdir -p "$dir/keys"
  "$tool" keygen --out "$dir/keys" >/dev/null
  "$tool" build --product "$product" --version "$version" --out "$dir/mirrors/skyrelm10" --level "$level" --replace \
    --sign-key "$dir/keys/release.key"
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
  urls=""
  for i in $(seq 1 "$mirrors"); do
    port=$(free_port)
    nginx_conf "mirror$i" "$port" "$dir/mirrors" "$stall_port"
    urls="$urls http://127.0.0.1:$port/skyrelm10/"
  done
  write_lookup "$version"
  wait_port "$lookup_port"
  for u in $urls; do p="${u#http://127.0.0.1:}"; wait_port "${p%%/*}"; done
  write_env "http://127.0.0.1:$lookup_port" "$version"
  ;;
publish)
  version=""; level=1; product=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --version) version="$2"; shift 2 ;;
      --level) level="$2"; shift 2 ;;
      --product) product="$2"; shift 2 ;;
      *) echo "mirror_rig: unknown option $1" >&2; exit 2 ;;
    esac
  done
  [ -n "$product" ] && [ -n "$version" ] || { echo "mirror_rig: publish needs --product DIR and --version V" >&2; exit 2; }
  [ -f "$dir/rig.env" ] || { echo "mirror_rig: no rig started in $dir" >&2; exit 2; }
  # rig.env is this script's own output: plain KEY=value lines
  lookup_url=$(sed -n 's/^SKYRELM_LOOKUP_URL=//p' "$dir/rig.env")
  urls=$(sed -n 's/^MIRROR_URLS="\(.*\)"$/\1/p' "$dir/rig.env")
  previous=$(sed -n 's/^FINAL_VERSION=//p' "$dir/rig.env")
  ensure_tool
  "$tool" build --product "$product" --version "$version" --out "$dir/mirrors/skyrelm10" --level "$level" \
    --previous "$dir/mirrors/skyrelm10/$previous/directory.txt" --sign-key "$dir/keys/release.key"
  chmod -R a+rX "$dir/mirrors"
  write_lookup "$version"
  write_env "$lookup_url" "$version"
  ;;
fault)
  server="${1:?server}"; fault="${2:?fault}"
  f="$dir/faults/$server"
  [ -d "$f" ] || { echo "mirror_rig: no server $server in $dir" >&2; exit 2; }
  rm -f "$f"/slow_first_byte "$f"/slow_body "$f"/unavailable "$f"/closed_connection "$f"/stalled_body \
    "$f"/not_found
  case "$fault" in
    none) ;;
    slow_first_byte|slow_body|unavailable|closed_connection|stalled_body|not_found) : >"$f/$fault" ;;
    *) echo "mirror_rig: unknown fault $fault" >&2; exit 2 ;;
  esac
  ;;
stop)
  pids=()
  for pidfile in "$dir"/*/nginx.pid; do
    [ -f "$pidfile" ] || continue
    pids+=("$(cat "$pidfile")"); kill -QUIT "${pids[-1]}" 2>/dev/null || true
  done
  if [ -f "$dir/stall.pid" ]; then
    pids+=("$(cat "$dir/stall.pid")"); kill "${pids[-1]}" 2>/dev/null || true
  fi
  # callers delete DIR right after: wait for the servers to let go of it
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "$dir/stall.pid"
  ;;
*) sed -n '2,20p' "$0"; exit 2 ;;
esac
