#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz"), replays every seed corpus
# through its target, then fuzzes every target for a bounded time on a copy
# of its corpus, all targets at once.  Fails on any crash, leak, timeout or
# sanitizer report; the input that caused it is kept in the build
# directory's fuzz-artifacts/, and each target's output in fuzz-logs/.
#
# The rfile seeds are written afresh by the make_corpus just built (into the
# build directory's fuzz-corpus/), so that they are rfiles of the record
# format as it stands; the other seeds are the committed ones in
# fuzz/corpus/.  The fuzzing time is cut in two halves: in the first every
# target takes inputs up to libFuzzer's default 4 KiB, in the second the
# targets marked "large" take inputs up to 1 MiB (an rfile of a few hundred
# records, a long text to encode), on the corpus the first half left.
#
#   fuzz/run.sh [SECONDS]        seconds of fuzzing per target (default 60)
#   VORN_FUZZ_BUILD_DIR=DIR      build elsewhere than build/fuzz
#   VORN_FUZZ_KEEP_CORPUS=DIR    keep the corpora as fuzzing left them in
#                                DIR/<corpus>/ (for fuzz/coverage.sh DIR)
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_FUZZ_BUILD_DIR:-$root/build/fuzz}

source "$root/fuzz/targets.sh"
large_len=$((1 << 20))

cd "$root"
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j6 --target "${names[@]}" make_corpus

# On tmpfs where there is one with room (a container's /dev/shm may hold
# only 64 MiB, and a full scratch directory would look like a crash): the
# history and rebuild targets write and rename files for every input
# (history 43 exec/s with its scratch on a disk, 291 on /dev/shm with its
# syncs skipped as well).
shm_free_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 { print $4 }' || true)
if [ "${shm_free_kib:-0}" -ge $((1 << 20)) ] && [ -w /dev/shm ]; then
  work=$(mktemp -d -p /dev/shm)
else
  work=$(mktemp -d)
fi
trap 'rm -rf "$work"' EXIT
# The targets that need files make their scratch directories in here.
export TMPDIR=$work
artifacts="$build/fuzz-artifacts"
logs="$build/fuzz-logs"
generated="$build/fuzz-corpus"
mkdir -p "$artifacts" "$logs"
rm -rf "$generated"
mkdir -p "$generated"
"$build/fuzz/make_corpus" "$generated" >"$logs/make_corpus.log" 2>&1 || {
  tail -20 "$logs/make_corpus.log"
  echo "make_corpus failed"
  exit 1
}
options=(-timeout=30 -rss_limit_mb=2048 -artifact_prefix="$artifacts/")

# Every seed once: a seed that fails is a regression.
for t in "${targets[@]}"; do
  name=${t%%:*} rest=${t#*:}
  corpus=$(seed_dir "${rest%%:*}")
  if ! "$build/fuzz/$name" "${options[@]}" "$corpus"/* >"$logs/$name.replay" 2>&1; then
    tail -30 "$logs/$name.replay"
    echo "$name: a seed of $corpus fails"
    exit 1
  fi
done
echo "every seed corpus replayed without failure"

for t in "${targets[@]}"; do
  rest=${t#*:} corpus=${rest%%:*}
  if [ ! -d "$work/corpus/$corpus" ]; then
    mkdir -p "$work/corpus/$corpus"
    cp "$(seed_dir "$corpus")"/* "$work/corpus/$corpus/"
  fi
done

# Runs every target at once for $1 seconds; the second argument says
# whether the large ones take large inputs.  Answers 1 after any failure.
fuzz_all() {
  local span=$1 phase=$2 pids=() labels=() i name rest corpus size extra runs failed=0
  for t in "${targets[@]}"; do
    name=${t%%:*} rest=${t#*:}
    corpus=${rest%%:*} size=${rest#*:}
    extra=() labels+=("inputs up to 4 KiB")
    if [ "$phase" = large ] && [ "$size" = large ]; then
      extra=(-max_len="$large_len")
      labels[-1]="inputs up to 1 MiB"
    fi
    "$build/fuzz/$name" "${options[@]}" "${extra[@]}" -max_total_time="$span" -print_final_stats=1 \
      "$work/corpus/$corpus" >"$logs/$name.$phase.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if wait "${pids[$i]}"; then
      runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$name.$phase.log" | grep -o '[0-9]*$' || true)
      echo "$name: no failure in ${span}s, ${labels[$i]} (${runs:-?} runs)"
    else
      tail -40 "$logs/$name.$phase.log"
      echo "$name: FAILED (log $logs/$name.$phase.log)"
      failed=1
    fi
  done
  return $failed
}

first=$(((seconds + 1) / 2))
second=$((seconds - first))
failed=0
fuzz_all "$first" default || failed=1
if [ "$second" -gt 0 ]; then fuzz_all "$second" large || failed=1; fi
if [ -n "${VORN_FUZZ_KEEP_CORPUS:-}" ]; then
  mkdir -p "$VORN_FUZZ_KEEP_CORPUS"
  cp -r "$work/corpus/." "$VORN_FUZZ_KEEP_CORPUS/"
fi
exit $failed
