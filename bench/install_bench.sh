#!/usr/bin/env bash
# Install time of a ~200 MB release tar.gz (400 MB unpacked) served from loopback: our
# pipeline (download, SHA-256, two-pass extraction, flushes, publish) next to `curl -o` +
# `sha256sum` + `tar xzf` on the same file. The server runs on one core, the client on
# another. Prints seconds and the ratio; asserts nothing. Run from the repository root after
# `make bench`.
set -euo pipefail
source "$(dirname "$0")/payload.sh"

build=${BENCH_BUILD:-build-bench}
require install_bench "$build" "install_bench serve_file_bench" "curl sha256sum tar taskset"
cores=$(nproc)
server_core=0
client_core=$(( cores > 1 ? 1 : 0 ))

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

payload="$work/src/release"
mkdir -p "$payload"
make_engine_executable "$payload" 80
for i in 1 2 3 4; do make_file "$payload" "libggml-$i.dylib" 70; done
make_file "$payload" default.metallib 40
(cd "$work/src" && tar czf "$work/release.tar.gz" release)
size=$(stat -c %s "$work/release.tar.gz")
sha=$(sha256sum "$work/release.tar.gz" | cut -d' ' -f1)
echo "archive: $((size / 1000000)) MB tar.gz"

# The server reads its port line, then serves until its standard input closes.
coproc SERVER { exec taskset -c "$server_core" "$build/serve_file_bench" "$work/release.tar.gz"; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
url="http://127.0.0.1:$port/release.tar.gz"

baseline() {
  rm -rf "$work/out" && mkdir "$work/out"
  curl -s -o "$work/out/release.tar.gz" "$url"
  sha256sum "$work/out/release.tar.gz" >/dev/null
  tar xzf "$work/out/release.tar.gz" -C "$work/out"
}

sync
ours=$(taskset -c "$client_core" "$build/install_bench" "$url" "$sha" "$work/root" llama-server)
base=$(timed taskset -c "$client_core" bash -c "$(declare -f baseline); work='$work' url='$url' baseline")
echo "quarn install:                  ${ours} s"
echo "curl -o + sha256sum + tar xzf:  ${base} s"
awk -v a="$ours" -v b="$base" 'BEGIN { printf "ratio (quarn / baseline):       %.2f\n", a / b }'
echo "(quarn also reads the archive twice while extracting and flushes every file to storage)"
