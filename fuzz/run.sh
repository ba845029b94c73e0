#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz"), replays every seed corpus
# through its target, then fuzzes every target for a bounded time on a copy
# of its corpus, all targets at once.  Fails on any crash, leak, timeout or
# sanitizer report; the input that caused it is kept in the build
# directory's fuzz-artifacts/, and each target's output in fuzz-logs/.
#
#   fuzz/run.sh [SECONDS]        seconds of fuzzing per target (default 60)
#   VORN_FUZZ_BUILD_DIR=DIR      build elsewhere than build/fuzz
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_FUZZ_BUILD_DIR:-$root/build/fuzz}

# target:corpus directory under fuzz/corpus.  The two rfile targets share
# their seeds.
targets=(
  delta_decode_fuzz:delta_decode
  kz01_decode_fuzz:kz01_decode
  rfile_select_fuzz:rfile
  rfile_listing_fuzz:rfile
  expression_fuzz:expression
)

cd "$root"
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j8 --target "${names[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
mkdir -p "$artifacts" "$logs"
options=(-timeout=30 -rss_limit_mb=2048 -artifact_prefix="$artifacts/")

# Every seed once: a seed that fails is a regression.
for t in "${targets[@]}"; do
  name=${t%%:*} corpus=$root/fuzz/corpus/${t#*:}
  if ! "$build/fuzz/$name" "${options[@]}" "$corpus"/* >"$logs/$name.replay" 2>&1; then
    tail -30 "$logs/$name.replay"
    echo "$name: a seed of $corpus fails"
    exit 1
  fi
done
echo "every seed corpus replayed without failure"

# Then new inputs, every target at once.
pids=()
for t in "${targets[@]}"; do
  name=${t%%:*}
  mkdir -p "$work/$name"
  cp "$root/fuzz/corpus/${t#*:}"/* "$work/$name/"
  "$build/fuzz/$name" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    "$work/$name" >"$logs/$name.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.log" | grep -o '[0-9]*$' || true)
    echo "$name: no failure in ${seconds}s (${runs:-?} runs)"
  else
    tail -40 "$logs/$name.log"
    echo "$name: FAILED (log $logs/$name.log)"
    failed=1
  fi
done
exit $failed
