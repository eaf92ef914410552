#!/usr/bin/env bash
# What it costs the service to read 64 MiB from an engine's standard output, once as 200-byte
# lines and once as a single line with no newline at all: the seconds from the start request
# until the engine has written everything (a pipe holds only 64 KiB, so that is when the service
# has read nearly all of it), the service's CPU seconds over that time, and its resident memory
# before, at its peak and the growth. Each case runs in a fresh service so the peak is its own.
# The service runs on one core, the stand-in engine on another. Asserts nothing. Run from the
# repository root after `make bench`.
set -euo pipefail
source "$(dirname "$0")/payload.sh"

build=${BENCH_BUILD:-build-bench}
limit=${LIMIT:-300}
bytes=$(( 64 * 1024 * 1024 ))
require engine_output_bench "$build" "quarn-daemon" "curl taskset getconf python3"
cores=$(nproc)
engine_core=0
daemon_core=$(( cores > 1 ? 1 : 0 ))
ticks=$(getconf CLK_TCK)
# /proc counts memory in KiB; the figures are printed in MiB.
mib_per_kib=$(awk "BEGIN {print 1 / 1024}")

work=$(mktemp -d)
daemon_pid=
# SIGTERM rather than SIGKILL, so the service stops its engine on the way out.
cleanup() {
  if [ -n "$daemon_pid" ] && kill -TERM "$daemon_pid" 2>/dev/null; then
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Seconds since the epoch, with nanoseconds.
now() { date +%s.%N; }

# Succeeds once the command does, failing with MESSAGE when LIMIT seconds pass first and at
# once when the service has exited.
wait_until() { # message command...
  local message=$1 deadline
  shift
  deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    kill -0 "$daemon_pid" 2>/dev/null || { echo "engine_output_bench: the service exited" >&2; return 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "engine_output_bench: $message" >&2; return 1; }
    sleep 0.01
  done
}

# The stand-in engine: moves itself off the service's core, writes the case's output, leaves the
# marker and then idles like an engine that has not yet become ready.
write_engine() { # path case marker
  local output
  case $2 in
    lines) output="yes \"\$(printf '%0199d' 0)\" | head -c $bytes" ;;
    no-newline) output="head -c $bytes /dev/zero | tr '\\0' x" ;;
  esac
  cat >"$1" <<SH
#!/bin/sh
taskset -pc $engine_core \$\$ >/dev/null
$output
touch "$3"
exec sleep 1000
SH
  chmod +x "$1"
}

write_config() { # home engine-path
  mkdir -p "$1/config"
  cat >"$1/config/active-inference.json" <<JSON
{"llm": {"type": "local-engine", "engineId": "llama-cpp", "modelId": "bench-model", "port": $(free_port),
         "parameters": {"customBinaryPath": "$2"}},
 "vlm": {"type": "local-engine", "engineId": "llama-cpp"}}
JSON
}

# Starts the service on its core with its output in OUT; sets daemon_pid and port.
start_daemon() { # home out
  NO_COLOR=1 taskset -c "$daemon_core" "$build/quarn-daemon" --home "$1" --port 0 >"$2" 2>"$2.err" &
  daemon_pid=$!
  wait_until "the service printed no discovery line" grep -q '^{"listening":true' "$2"
  port=$(listening_port "$2")
}

stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=
}

engine() { # start|stop
  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/engine/llm/$1")
  [ "$status" = 202 ] || { echo "engine_output_bench: POST /engine/llm/$1 answered $status" >&2; return 1; }
}

kib() { # field of /proc/PID/status
  awk -v f="$1:" '$1 == f {print $2}' "/proc/$daemon_pid/status"
}

# User plus system CPU seconds of the service; what precedes the fields is cut at the command
# name's closing parenthesis, after which utime and stime are the 12th and 13th.
cpu_seconds() {
  sed 's/.*) //' "/proc/$daemon_pid/stat" | awk -v t="$ticks" '{printf "%.2f", ($12 + $13) / t}'
}

# Prints one case's figures and leaves its CPU seconds and RSS growth in cpu_used and growth.
one_case() { # case
  local home="$work/home-$1" marker out base_rss base_cpu start end peak
  marker="$home/written"
  out="$work/daemon-$1.out"
  mkdir -p "$home"
  write_engine "$work/engine-$1.sh" "$1" "$marker"
  write_config "$home" "$work/engine-$1.sh"
  start_daemon "$home" "$out"
  base_rss=$(kib VmRSS)
  base_cpu=$(cpu_seconds)
  start=$(now)
  engine start
  wait_until "the engine's output was not read within $limit s" test -e "$marker"
  end=$(now)
  peak=$(kib VmHWM)
  cpu_used=$(awk -v a="$base_cpu" -v b="$(cpu_seconds)" 'BEGIN {printf "%.2f", b - a}')
  growth=$(( peak - base_rss ))
  awk -v c="$1" -v a="$start" -v b="$end" -v u="$cpu_used" -v r="$base_rss" -v p="$peak" -v g="$growth" \
    -v now="$(kib VmRSS)" -v kb="$mib_per_kib" 'BEGIN {
      printf "%-10s  %7.2f s wall  %6.2f s CPU  RSS %6.1f MiB, peak %6.1f MiB (+%.1f MiB), after %.1f MiB\n",
        c, b - a, u, r * kb, p * kb, g * kb, now * kb }'
  engine stop
  stop_daemon
}

echo "64 MiB of engine output, read by the service (service on core $daemon_core, engine on core $engine_core)"
one_case lines
lines_cpu=$cpu_used
one_case no-newline
awk -v a="$cpu_used" -v b="$lines_cpu" -v g="$growth" -v kb="$mib_per_kib" 'BEGIN {
  printf "CPU no-newline / lines: %.1fx; RSS growth of no-newline: %.1f MiB\n", (b > 0 ? a / b : 0), g * kb }'
