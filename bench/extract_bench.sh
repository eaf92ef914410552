#!/usr/bin/env bash
# Extraction throughput: a ~200 MB release-like payload packed as tar.gz and zip, extracted
# by our extractor and by the system's tar and unzip. Prints MB/s of decompressed output;
# asserts nothing. Run from the repository root after `make bench`.
set -euo pipefail
source "$(dirname "$0")/payload.sh"

bench_exe=${BENCH_EXE:-build-bench/extract_bench}
if [ ! -x "$bench_exe" ]; then
  echo "extract_bench: $bench_exe not found; run 'make bench' first" >&2
  exit 1
fi
for tool in tar unzip zip; do
  command -v "$tool" >/dev/null || { echo "extract_bench: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A payload that compresses like real binaries: half random, half repetitive, in one
# executable and a handful of libraries beside it.
payload="$work/src/release/bin"
mkdir -p "$payload"
make_file "$payload" llama-server 40
for i in 1 2 3 4; do make_file "$payload" "libggml-$i.dylib" 35; done
make_file "$payload" default.metallib 20
total_bytes=$(du -cb "$payload"/* | tail -1 | cut -f1)

(cd "$work/src" && tar czf "$work/release.tar.gz" release)
(cd "$work/src" && zip -q -r "$work/release.zip" release)
echo "payload: $((total_bytes / 1000000)) MB; tar.gz $(($(stat -c %s "$work/release.tar.gz") / 1000000)) MB, zip $(($(stat -c %s "$work/release.zip") / 1000000)) MB"

rate() { # seconds -> MB/s of the payload
  awk -v b="$total_bytes" -v s="$1" 'BEGIN { printf "%.1f MB/s (%.2f s)", b / 1e6 / s, s }'
}

sync
echo "tar.gz  quarn:    $("$bench_exe" tar.gz "$work/release.tar.gz" "$work/stage-tar" llama-server)"
rm -rf "$work/out-tar" && mkdir "$work/out-tar"
echo "tar.gz  tar xzf:  $(rate "$(timed tar xzf "$work/release.tar.gz" -C "$work/out-tar")")"
echo "zip     quarn:    $("$bench_exe" zip "$work/release.zip" "$work/stage-zip" llama-server)"
rm -rf "$work/out-zip" && mkdir "$work/out-zip"
echo "zip     unzip:    $(rate "$(timed unzip -q "$work/release.zip" -d "$work/out-zip")")"
echo "(quarn reads each archive twice and flushes every file to storage; tar and unzip read once and do not flush)"
