#!/usr/bin/env bash
# API cost beside static files: "/index/api/getServerConfig" and "/index/heart" of qxzlmk-host,
# against a static file of the same size served by the host's own file server and by nginx (when
# installed), all with wrk (2 threads, 16 connections). Every server is pinned to the same three
# CPUs, wrk to others; the server's CPU time per request comes from /proc/PID/stat (its utime and
# stime over the run).
#
#   bench/api_wrk/api_wrk_bench.sh [BUILD_DIR]      (default build/release)
# Environment: SECONDS_PER_RUN (10), SERVER_CPUS (0-2), CLIENT_CPUS (3-6), API_DEBUG (0),
#              LOG_LEVEL (the module's "general.logLevel", default: its own default).
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$here/build/release}
host_bin=$build/bin/qxzlmk-host
duration=${SECONDS_PER_RUN:-10}
server_cpus=${SERVER_CPUS:-0-2}
client_cpus=${CLIENT_CPUS:-3-6}
api_debug=${API_DEBUG:-0}
[ -x "$host_bin" ] || { echo "no $host_bin: build the release preset first" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 2; }

work=$(mktemp -d /tmp/qx_api_bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
cpu_ticks() { # utime + stime of the given processes (their threads included), in clock ticks
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
hz=$(getconf CLK_TCK)

http_port=$(free_port); rtmp_port=$(free_port); rtmps_port=$(free_port)
mkdir -p "$work/www" "$work/run"
# nginx workers run as an unprivileged user: they must be able to read the files.
chmod 755 "$work" "$work/www"
cat > "$work/qxZlmkConfig.ini" <<INI
[device]
interfaces=lo
[http]
port=$http_port
rootPath=$work/www
[rtmp]
port=$rtmp_port
sslport=$rtmps_port
[api]
apiDebug=$api_debug
INI
if [ -n "${LOG_LEVEL:-}" ]; then printf '[general]\nlogLevel=%s\n' "$LOG_LEVEL" >> "$work/qxZlmkConfig.ini"; fi

(cd "$work/run" && exec taskset -c "$server_cpus" "$host_bin" --channels 1 --config "$work/qxZlmkConfig.ini" \
  2> "$work/host.log") &
host_pid=$!
pids+=("$host_pid")
for _ in $(seq 1 200); do
  grep -q "ZLMK: Start ZLMK Service" "$work/host.log" 2>/dev/null && break
  sleep 0.05
done
grep -q "ZLMK: Start ZLMK Service" "$work/host.log" || { echo "the host did not start:" >&2; cat "$work/host.log" >&2; exit 1; }
secret=$(awk -F= '/^\[api\]/{s=1;next} /^\[/{s=0} s && $1=="secret"{print $2}' "$work/qxZlmkConfig.ini")

config_url="http://127.0.0.1:$http_port/index/api/getServerConfig?secret=$secret"
heart_url="http://127.0.0.1:$http_port/index/heart"
size=$(curl -s "$config_url" | wc -c)
heart_size=$(curl -s "$heart_url" | wc -c)
head -c "$size" /dev/zero | tr '\0' 'x' > "$work/www/static.txt"
head -c "$heart_size" /dev/zero | tr '\0' 'x' > "$work/www/heart.txt"

# wrk_run NAME URL PID...: requests/s, CPU µs per request of the processes, latency
results=()
wrk_run() {
  local name=$1 url=$2
  shift 2
  taskset -c "$client_cpus" wrk -t2 -c16 -d2s "$url" > /dev/null # warm-up
  local t0; t0=$(cpu_ticks "$@")
  local out; out=$(taskset -c "$client_cpus" wrk -t2 -c16 -d"${duration}s" "$url")
  local t1; t1=$(cpu_ticks "$@")
  local reqs; reqs=$(echo "$out" | awk '/requests in/{print $1}')
  local rps; rps=$(echo "$out" | awk '/Requests\/sec/{print $2}')
  local lat; lat=$(echo "$out" | awk '/Latency/{print $2}')
  local errs; errs=$(echo "$out" | awk '/Non-2xx|Socket errors/{print}' | tr '\n' ' ')
  local us; us=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v n="$reqs" 'BEGIN{printf "%.1f", d * 1e6 / hz / n}')
  results+=("$(printf '%-34s %9s req/s %8s us CPU/req  latency %-8s %s' "$name" "$rps" "$us" "$lat" "$errs")")
}

wrk_run "qxzlmk getServerConfig (${size} B)" "$config_url" "$host_pid"
wrk_run "qxzlmk static file (${size} B)" "http://127.0.0.1:$http_port/static.txt" "$host_pid"
wrk_run "qxzlmk /index/heart (${heart_size} B)" "$heart_url" "$host_pid"
wrk_run "qxzlmk static file (${heart_size} B)" "http://127.0.0.1:$http_port/heart.txt" "$host_pid"
kill "$host_pid"; wait "$host_pid" 2>/dev/null || true

nginx_bin=$(command -v nginx || ls /usr/sbin/nginx 2>/dev/null || true)
if [ -n "$nginx_bin" ]; then
  nginx_port=$(free_port)
  mkdir -p "$work/nginx/logs"
  cat > "$work/nginx/nginx.conf" <<NGX
worker_processes 3;
worker_cpu_affinity auto;
daemon off;
master_process on;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
NGX
  taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" 2> "$work/nginx/stderr" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/static.txt" && break; sleep 0.05; done
  # CPU of the master and its workers together.
  nginx_procs=("$nginx_pid" $(pgrep -P "$nginx_pid"))
  wrk_run "nginx static file (${size} B)" "http://127.0.0.1:$nginx_port/static.txt" "${nginx_procs[@]}"
  wrk_run "nginx static file (${heart_size} B)" "http://127.0.0.1:$nginx_port/heart.txt" "${nginx_procs[@]}"
else
  results+=("nginx: not installed")
fi

echo "server CPUs $server_cpus, wrk CPUs $client_cpus, -t2 -c16 -d${duration}s, api.apiDebug=$api_debug"
printf '%s\n' "${results[@]}"
