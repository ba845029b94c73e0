#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs delta_decode_fuzz
# for a bounded time on a copy of its seed corpus.  Fails on any crash,
# leak, timeout or sanitizer report; the input that caused it is kept in
# the build directory's fuzz-artifacts/.
#
#   fuzz/run.sh [SECONDS]        (default 60)
#   VORN_FUZZ_BUILD_DIR=DIR      build elsewhere than build/fuzz
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_FUZZ_BUILD_DIR:-$root/build/fuzz}

cd "$root"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j8 --target delta_decode_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/fuzz/corpus/delta_decode" "$work/corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

"$build/fuzz/delta_decode_fuzz" \
  -max_total_time="$seconds" \
  -timeout=30 \
  -rss_limit_mb=2048 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$work/corpus"
echo "delta_decode_fuzz: no failure in ${seconds}s"
