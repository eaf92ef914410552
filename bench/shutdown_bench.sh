#!/usr/bin/env bash
# How long the service takes to exit after SIGTERM while an engine install runs: during a slow
# download (16 KiB every 100 ms), during a stalled body, and while a ~100 MB archive is being
# extracted. Each stage is run a few times; prints the seconds from the signal to the exit and
# the exit status. The server runs on one core, the service on another. Asserts nothing. Run
# from the repository root after `make bench`.
set -euo pipefail
source "$(dirname "$0")/payload.sh"

build=${BENCH_BUILD:-build-bench}
runs=${RUNS:-3}
require shutdown_bench "$build" "quarn-daemon serve_file_bench" "curl taskset sha256sum tar"
cores=$(nproc)
server_core=0
daemon_core=$(( cores > 1 ? 1 : 0 ))

work=$(mktemp -d)
server_pid=
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

payload="$work/src/build"
mkdir -p "$payload"
make_engine_executable "$payload" 20
make_file "$payload" weights.bin 160
(cd "$work/src" && tar czf "$work/release.tar.gz" build)
sha=$(sha256sum "$work/release.tar.gz" | cut -d' ' -f1)
archive=llama-b4321-bin-macos-arm64.tar.gz
echo "archive: $(( $(stat -c %s "$work/release.tar.gz") / 1000000 )) MB tar.gz"

ship() { # url base
  mkdir -p "$work/res/config"
  cat >"$work/res/config/llama-binary-manifest.json" <<JSON
{"_llama_version": "b4321", "binaries": [{"id": "metal", "platform": "darwin", "architecture": "arm64",
 "acceleration": "metal", "format": "tar.gz",
 "url_template": "$1/ggml/llama.cpp/releases/download/b4321/$archive"}]}
JSON
  cat >"$work/res/config/binary-checksums.json" <<JSON
{"github_release_assets": {"ggml/llama.cpp": {"b4321": {"$archive": "$sha"}}}}
JSON
}

# Waits until `find` with these arguments names something, at most 60 s.
wait_for() { # find-args...
  for _ in $(seq 6000); do
    [ -n "$(find "$@" 2>/dev/null | head -n 1)" ] && return 0
    sleep 0.01
  done
  echo "shutdown_bench: the install never reached its stage" >&2
  return 1
}

one_run() { # pace (slow|stall|full)
  local home="$work/home" port out pace=()
  rm -rf "$home"
  [ "$1" = full ] || pace=("$1")
  coproc SERVER { exec taskset -c "$server_core" "$build/serve_file_bench" "$work/release.tar.gz" "${pace[@]}"; }
  server_pid=$SERVER_PID
  read -r port <&"${SERVER[0]}"
  ship "http://127.0.0.1:$port"
  out="$work/daemon.out"
  QUARN_DAEMON_RESOURCES_DIR="$work/res" QUARN_DISABLE_SYSTEM_BINARY=1 QUARN_DISABLE_EMBEDDED_BINARY=1 NO_COLOR=1 \
    taskset -c "$daemon_core" "$build/quarn-daemon" --home "$home" --port 0 >"$out" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 3000); do grep -q '^{"listening":true' "$out" && break; sleep 0.01; done
  local dport
  dport=$(listening_port "$out")
  curl -s -o /dev/null -X POST "http://127.0.0.1:$dport/binaries/llama-cpp/install"
  if [ "$1" = full ]; then
    wait_for "$home/llama_binaries" -maxdepth 1 -name '.stage-*'
  else
    wait_for "$home/llama_binaries" -name '*.partial' -size +0
  fi
  local start end status=0
  start=$(date +%s.%N)
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || status=$?
  end=$(date +%s.%N)
  daemon_pid=
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  local cancelled=finished
  grep -q 'install failed: cancelled' "$out" && cancelled=cancelled
  awk -v a="$start" -v b="$end" -v s="$status" -v c="$cancelled" \
    'BEGIN { printf "%.3f s  (exit %d, install %s)\n", b - a, s, c }'
}

for stage in slow stall full; do
  case $stage in
    slow) label="slow download" ;;
    stall) label="stalled body" ;;
    full) label="extraction" ;;
  esac
  for _ in $(seq "$runs"); do
    printf '%-15s SIGTERM to exit: ' "$label"
    one_run "$stage"
  done
done
