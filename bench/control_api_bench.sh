#!/usr/bin/env bash
# The control API side by side with nginx serving the same bodies as static files, on this
# machine, over loopback only:
#   - GET /status and GET /_ping with wrk, HTTP/1.1 keep-alive, then pipelined (PIPELINE
#     requests per connection), each with the ratio daemon / nginx;
#   - one status event fanned out to event-stream clients (fanout_bench), by three servers:
#       daemon  this service: GET /events, triggered by POST /engine/llm/start;
#       nchan   a second nginx with its pub/sub module, publishing the daemon's event text;
#       floor   fanout_floor, a bare epoll server that does nothing but one send per client,
#               i.e. what the kernel alone costs on this machine;
#     each with 1 client and with CLIENTS clients. One line per server gives, in ms after the
#     trigger and as medians over ROUNDS rounds, the single client's arrival, then the first and
#     the last of the CLIENTS clients' and their spread (last - first); the last line divides the
#     daemon's spread by nchan's and by the floor's (below 1 means the daemon spreads less).
#     Every server sends the same event data, so each client gets a frame of the same size.
# Each server runs pinned to SERVER_CPUS, wrk and the fan-out client to CLIENT_CPUS (taskset).
# Nothing here asserts anything. Installs nginx, its nchan module and wrk from Debian packages when
# missing and builds an optimised daemon (no sanitizers) in build-bench.
#
# The wrk figures are medians of REPEAT runs taken in turns (daemon, nginx, daemon, ...), so a
# machine whose speed drifts during the bench (a shared or virtual one) shifts both alike.
#
# Tunables: DURATION (per wrk run, 5s), REPEAT (wrk runs per server and case, 3), CONNECTIONS (64),
# THREADS (wrk threads, 2), PIPELINE (10), CLIENTS (1000), ROUNDS (fan-out rounds, 20),
# SERVER_CPUS (first two usable CPUs), CLIENT_CPUS (the next two), JOBS (build jobs, 3).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/payload.sh"
build=$root/build-bench
duration=${DURATION:-5s}
repeat=${REPEAT:-3}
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
nchan_module=/usr/lib/nginx/modules/ngx_nchan_module.so
[ -e "$nchan_module" ] || missing+=(libnginx-mod-nchan)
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
cmake --build "$build" -j "$jobs" --target quarn-daemon fanout_bench fanout_floor >/dev/null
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
  daemon_port=$(listening_port "$work/daemon.log")
  [ -n "$daemon_port" ] && break
  kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log" >&2; exit 1; }
  sleep 0.01
done
[ -n "$daemon_port" ] || { echo "control_api_bench: the daemon did not start" >&2; exit 1; }

# Starts an nginx on 127.0.0.1:PORT pinned to the server CPUs, writing only under DIR, and waits
# until it answers.
start_nginx() {  # start_nginx DIR PORT MAIN_DIRECTIVES SERVER_DIRECTIVES
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<CONF
$3
worker_processes $server_cpu_count;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
  server {
    listen 127.0.0.1:$2;
$4
  }
}
CONF
  taskset -c "$server_cpus" "$nginx_exe" -c "$1/nginx.conf" -p "$1" 2>>"$1/error.log" &
  pids+=("$!")
  for _ in $(seq 1 500); do
    curl -s -o /dev/null "http://127.0.0.1:$2/" && break
    sleep 0.01
  done
}

# nginx with the daemon's bodies as files.
mkdir -p "$work/www"
curl -sf "http://127.0.0.1:$daemon_port/status" >"$work/www/status"
curl -sf "http://127.0.0.1:$daemon_port/_ping" >"$work/www/_ping"
nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "" "
    root $work/www;
    location = /status { default_type application/json; }
    location = /_ping { default_type \"text/plain; charset=utf-8\"; }"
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

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "server CPUs $server_cpus, client CPUs $client_cpus; wrk: $threads threads, $connections connections, $duration, median of $repeat in turns"
for path in status _ping; do
  for mode in keep-alive pipelined; do
    opts=()
    label="HTTP/1.1 keep-alive"
    if [ "$mode" = pipelined ]; then
      opts=(-s "$work/pipeline.lua")
      label="HTTP/1.1 pipelined ($pipeline per connection)"
    fi
    ours=()
    theirs=()
    for _ in $(seq 1 "$repeat"); do
      ours+=("$(rps "http://127.0.0.1:$daemon_port/$path" "${opts[@]}")")
      theirs+=("$(rps "http://127.0.0.1:$nginx_port/$path" "${opts[@]}")")
    done
    ours=$(echo "${ours[*]}" | median)
    theirs=$(echo "${theirs[*]}" | median)
    awk -v p="/$path" -v l="$label" -v a="$ours" -v b="$theirs" \
      'BEGIN {printf "GET %s, %s: %.0f req/s, nginx %.0f req/s, ratio %.2f\n", p, l, a, b, a / b}'
  done
done

# ---- event fan-out ----
# Subscribes to an event stream, runs the trigger once subscribed (the header has arrived),
# and prints the first event's data.
first_event_data() {  # first_event_data STREAM_URL TRIGGER_COMMAND...
  local pid data=""
  rm -f "$work/sub.head" "$work/sub.body"
  curl -sN -m 10 -H 'Accept: text/event-stream' -D "$work/sub.head" "$1" >"$work/sub.body" &
  pid=$!
  for _ in $(seq 1 500); do
    [ -s "$work/sub.head" ] && break
    sleep 0.01
  done
  "${@:2}"
  for _ in $(seq 1 500); do
    data=$(sed -n 's/^data: //p' "$work/sub.body" | head -n 1)
    [ -n "$data" ] && break
    sleep 0.01
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf '%s' "$data"
}
# nchan and the floor send the daemon's own event text.
event_data=$(first_event_data "http://127.0.0.1:$daemon_port/events" \
  curl -sf -o /dev/null -X POST "http://127.0.0.1:$daemon_port/engine/llm/start")
[ -n "$event_data" ] || { echo "control_api_bench: the daemon sent no event" >&2; exit 1; }

# nginx with nchan: one channel, subscribers on /events, the publisher on /pub.
nchan_port=$(free_port)
start_nginx "$work/nchan" "$nchan_port" "load_module $nchan_module;" "
    location = /events {
      nchan_subscriber eventsource;
      nchan_channel_id fan;
      nchan_subscriber_first_message newest;
    }
    location = /pub {
      nchan_publisher;
      nchan_channel_id fan;
      nchan_message_buffer_length 1;
    }"
nchan_data=$(first_event_data "http://127.0.0.1:$nchan_port/events" \
  curl -sf -o /dev/null --data-binary "$event_data" "http://127.0.0.1:$nchan_port/pub")
[ "$nchan_data" = "$event_data" ] ||
  { echo "control_api_bench: nchan does not send the daemon's event data" >&2; exit 1; }

# The floor, sending the same data.
taskset -c "$server_cpus" "$build/fanout_floor" 0 "$event_data" >"$work/floor.port" &
pids+=("$!")
floor_port=""
for _ in $(seq 1 500); do
  floor_port=$(head -n 1 "$work/floor.port")
  [ -n "$floor_port" ] && break
  sleep 0.01
done
[ -n "$floor_port" ] || { echo "control_api_bench: the floor server did not start" >&2; exit 1; }

fanout() {  # fanout PORT CLIENTS [STREAM_PATH TRIGGER_PATH TRIGGER_BODY]: prints "first last spread"
  taskset -c "$client_cpus" "$build/fanout_bench" "$1" "$2" "$rounds" "${@:3}" |
    sed -E 's/.*first ([0-9.]+) ms, last ([0-9.]+) ms.*last - first ([0-9.]+) ms.*/\1 \2 \3/'
}
spreads=()
fanout_line() {  # fanout_line NAME PORT [STREAM_PATH TRIGGER_PATH TRIGGER_BODY]
  local single many one first last spread
  single=$(fanout "$2" 1 "${@:3}")
  many=$(fanout "$2" "$clients" "${@:3}")
  read -r one _ _ <<<"$single"
  read -r first last spread <<<"$many"
  spreads+=("$spread")
  printf '  %-6s 1 client %s | %s clients: first %s, last %s, spread %s\n' \
    "$1" "$one" "$clients" "$first" "$last" "$spread"
}
echo "event fan-out, ms after the trigger (medians of $rounds rounds; spread = last - first):"
fanout_line daemon "$daemon_port"
fanout_line nchan "$nchan_port" /events /pub "$event_data"
fanout_line floor "$floor_port"
awk -v d="${spreads[0]}" -v n="${spreads[1]}" -v f="${spreads[2]}" '
  function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
  BEGIN { printf "  spread ratio: daemon / nchan %s, daemon / floor %s\n", ratio(d, n), ratio(d, f) }'
