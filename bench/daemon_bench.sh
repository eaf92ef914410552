#!/usr/bin/env bash
# Prints figures for the daemon's control API, measured on this machine:
#   - GET /status requests per second and p99 latency over loopback TCP, HTTP/1.1 keep-alive
#     (wrk) and HTTP/2 with prior knowledge (h2load);
#   - the time from exec to the discovery line (median and best of several starts);
#   - resident memory when idle after start-up, and after the load.
# Nothing here asserts anything. Uses build/quarn-daemon (built with `make build` when missing)
# or the executable named by QUARN_DAEMON_EXE.
#
# Tunables: DURATION (wrk, default 10s), REQUESTS (h2load, default 200000), CONNECTIONS (32),
# THREADS (2), STREAMS (h2load streams per connection, 10), STARTS (exec timing runs, 20).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/payload.sh"
exe=${QUARN_DAEMON_EXE:-$root/build/quarn-daemon}
duration=${DURATION:-10s}
requests=${REQUESTS:-200000}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
streams=${STREAMS:-10}
starts=${STARTS:-20}

for tool in wrk h2load curl; do
  command -v "$tool" >/dev/null || { echo "daemon_bench: $tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done
if [ ! -x "$exe" ]; then
  make -C "$root" build JOBS="${JOBS:-3}" >/dev/null
fi

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }

# Starts the daemon with its output in $work/out.log; sets daemon_pid and port.
start_daemon() {
  local home=$1
  : >"$work/out.log"
  NO_COLOR=1 "$exe" --home "$home" --port 0 >"$work/out.log" 2>"$work/err.log" &
  daemon_pid=$!
  port=""
  while [ -z "$port" ]; do
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
      echo "daemon_bench: the daemon exited during start-up:" >&2
      cat "$work/err.log" >&2
      exit 1
    fi
    port=$(listening_port "$work/out.log")
  done
}

stop_daemon() {
  curl -s -o /dev/null "http://127.0.0.1:$port/_ping" || true
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=""
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# ---- exec to discovery line ----
times=()
for _ in $(seq 1 "$starts"); do
  mkfifo "$work/fifo"
  t0=$(now_ns)
  NO_COLOR=1 "$exe" --home "$work/start-home" --port 0 >"$work/fifo" 2>/dev/null &
  pid=$!
  exec 3<"$work/fifo"
  while IFS= read -r line <&3; do
    case $line in QUARN_DAEMON_LISTENING\ *) break ;; esac
  done
  t1=$(now_ns)
  times+=($(((t1 - t0) / 1000)))
  port=$(head -n 1 <&3 | listening_port)
  curl -s -o /dev/null "http://127.0.0.1:$port/_ping" || true
  kill -TERM "$pid"
  cat <&3 >/dev/null
  exec 3<&-
  wait "$pid" || true
  rm -f "$work/fifo"
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
median=$(echo "$sorted" | awk -v n="${#times[@]}" 'NR == int((n + 1) / 2) {print}')
best=$(echo "$sorted" | head -n 1)
awk -v m="$median" -v b="$best" -v n="$starts" \
  'BEGIN {printf "exec to discovery line: median %.2f ms, best %.2f ms (%d starts)\n", m / 1000, b / 1000, n}'

# ---- load ----
start_daemon "$work/home"
curl -s -o /dev/null "http://127.0.0.1:$port/status"
echo "idle resident memory: $(rss_kib "$daemon_pid") KiB"

url="http://127.0.0.1:$port/status"
wrk_out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")
wrk_rps=$(echo "$wrk_out" | awk '/^Requests\/sec:/ {print $2}')
wrk_p99=$(echo "$wrk_out" | awk '$1 == "99%" {print $2}')
echo "GET /status HTTP/1.1 (wrk, $connections connections, $duration): $wrk_rps req/s, p99 $wrk_p99"

h2_out=$(h2load -n "$requests" -c "$connections" -t "$threads" -m "$streams" --log-file="$work/h2.log" "$url")
h2_rps=$(echo "$h2_out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
h2_p99=$(cut -f3 "$work/h2.log" | sort -n | awk '{v[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; printf "%.2fms", v[i] / 1000}')
h2_failed=$(echo "$h2_out" | sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p')
echo "GET /status HTTP/2 (h2load, $connections connections x $streams streams, $requests requests): $h2_rps req/s, p99 $h2_p99, failed ${h2_failed:-?}"

echo "resident memory after the load: $(rss_kib "$daemon_pid") KiB"
stop_daemon
