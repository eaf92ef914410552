#!/usr/bin/env bash
# The control API side by side with nginx serving the same bodies as static files, on this
# machine, over loopback only:
#   - GET /status and GET /_ping with wrk, HTTP/1.1 keep-alive, then pipelined (PIPELINE
#     requests per connection), each with the ratio daemon / nginx;
#   - one status event fanned out to CLIENTS event-stream clients, next to a single client.
# Each server runs pinned to SERVER_CPUS, wrk and the fan-out client to CLIENT_CPUS (taskset).
# Nothing here asserts anything. Installs nginx and wrk from Debian packages when missing and
# builds an optimised daemon (no sanitizers) in build-bench.
#
# Tunables: DURATION (per wrk run, 10s), CONNECTIONS (64), THREADS (wrk threads, 2), PIPELINE (10),
# CLIENTS (1000), ROUNDS (fan-out rounds, 20), SERVER_CPUS (first two usable CPUs),
# CLIENT_CPUS (the next two), JOBS (build jobs, 3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
pipeline=${PIPELINE:-10}
clients=${CLIENTS:-1000}
rounds=${ROUNDS:-20}
jobs=${JOBS:-3}

# ---- tools ----
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
command -v taskset >/dev/null || missing+=(util-linux)
command -v curl >/dev/null || missing+=(curl)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # The packages must not start services of their own (nginx would listen on port 80).
  made_policy=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo[@]}" chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [ -n "$made_policy" ] && "${sudo[@]}" rm -f /usr/sbin/policy-rc.d
fi
nginx_exe=$(command -v nginx || echo /usr/sbin/nginx)

# ---- the daemon, optimised ----
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUARN_BENCH=ON -DQUARN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target quarn-daemon fanout_bench >/dev/null
exe=$build/quarn-daemon

# ---- CPUs ----
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (i = $1; i <= $2; i++) print i } else print $1 }')
if [ ${#cpus[@]} -ge 4 ]; then
  server_cpus=${SERVER_CPUS:-${cpus[0]},${cpus[1]}}
  client_cpus=${CLIENT_CPUS:-${cpus[2]},${cpus[3]}}
else
  echo "control_api_bench: fewer than 4 usable CPUs; servers and clients share them" >&2
  server_cpus=${SERVER_CPUS:-${cpus[0]}}
  client_cpus=${CLIENT_CPUS:-${cpus[-1]}}
fi
server_cpu_count=$(echo "$server_cpus" | tr ',' '\n' | wc -l)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers drop to an unprivileged user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || ulimit -n "$(ulimit -Hn)"

# The daemon, with the configuration file a desktop installation has.
mkdir -p "$work/home/config"
cat >"$work/home/config/active-inference.json" <<'JSON'
{
  "llm": {
    "type": "local-engine",
    "engineId": "mlx",
    "modelId": null,
    "port": 5412,
    "providerKind": "local-engine",
    "source": "default"
  },
  "vlm": {
    "type": "local-engine",
    "engineId": "mlx",
    "modelId": null,
    "port": 5414,
    "providerKind": "local-engine",
    "source": "default"
  }
}
JSON
NO_COLOR=1 QUARN_LOG=warn taskset -c "$server_cpus" "$exe" --home "$work/home" --port 0 >"$work/daemon.log" 2>&1 &
daemon_pid=$!
pids+=("$daemon_pid")
daemon_port=""
for _ in $(seq 1 500); do
  daemon_port=$(sed -n 's/^{"listening":true,"port":\([0-9]*\)}$/\1/p' "$work/daemon.log")
  [ -n "$daemon_port" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.01
done
[ -n "$daemon_port" ] || { echo "control_api_bench: the daemon did not start" >&2; exit 1; }

# nginx with the daemon's bodies as files.
mkdir -p "$work/www" "$work/nginx"
curl -sf "http://127.0.0.1:$daemon_port/status" >"$work/www/status"
curl -sf "http://127.0.0.1:$daemon_port/_ping" >"$work/www/_ping"
nginx_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_cpu_count;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /status { default_type application/json; }
    location = /_ping { default_type "text/plain; charset=utf-8"; }
  }
}
CONF
taskset -c "$server_cpus" "$nginx_exe" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>>"$work/nginx/error.log" &
pids+=("$!")
for _ in $(seq 1 500); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/_ping" && break
  sleep 0.01
done
for path in status _ping; do
  cmp -s <(curl -sf "http://127.0.0.1:$nginx_port/$path") "$work/www/$path" ||
    { echo "control_api_bench: nginx does not serve the daemon's /$path body" >&2; exit 1; }
done

cat >"$work/pipeline.lua" <<LUA
init = function(args)
  local r = {}
  for i = 1, $pipeline do r[i] = wrk.format(nil) end
  req = table.concat(r)
end
request = function() return req end
LUA

rps() {  # rps URL [wrk options...]
  local url=$1
  shift
  taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"$duration" "$@" "$url" |
    awk '/^Requests\/sec:/ {print $2}'
}

echo "server CPUs $server_cpus, client CPUs $client_cpus; wrk: $threads threads, $connections connections, $duration"
for path in status _ping; do
  for mode in keep-alive pipelined; do
    opts=()
    label="HTTP/1.1 keep-alive"
    if [ "$mode" = pipelined ]; then
      opts=(-s "$work/pipeline.lua")
      label="HTTP/1.1 pipelined ($pipeline per connection)"
    fi
    ours=$(rps "http://127.0.0.1:$daemon_port/$path" "${opts[@]}")
    theirs=$(rps "http://127.0.0.1:$nginx_port/$path" "${opts[@]}")
    awk -v p="/$path" -v l="$label" -v a="$ours" -v b="$theirs" \
      'BEGIN {printf "GET %s, %s: %.0f req/s, nginx %.0f req/s, ratio %.2f\n", p, l, a, b, a / b}'
  done
done

fanout() { taskset -c "$client_cpus" "$build/fanout_bench" "$daemon_port" "$1" "$rounds"; }
echo "event fan-out: $(fanout 1)"
echo "event fan-out: $(fanout "$clients")"
