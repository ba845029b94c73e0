#!/usr/bin/env bash
# Line coverage of the product code (platform/, store/, delta/, cmd/) that
# the fuzz targets reach: builds them with clang's source-based coverage
# (preset "fuzz" plus -fprofile-instr-generate -fcoverage-mapping), replays
# every corpus once through its target, merges the profiles with
# llvm-profdata-14 and prints llvm-cov-14's report, file by file, ending
# with the total.
#
#   fuzz/coverage.sh [CORPUS_ROOT]   replay CORPUS_ROOT/<corpus>/ as well as
#                                    the seeds (e.g. the corpora that
#                                    VORN_FUZZ_KEEP_CORPUS=DIR fuzz/run.sh
#                                    kept)
#   VORN_COVERAGE_BUILD_DIR=DIR      build elsewhere than build/fuzz-coverage
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORN_COVERAGE_BUILD_DIR:-$root/build/fuzz-coverage}
extra=${1:-}
for tool in llvm-profdata-14 llvm-cov-14; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (Debian package llvm-14)"; exit 1; }
done

source "$root/fuzz/targets.sh"
cd "$root"
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake --preset fuzz -B "$build" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j6 --target "${names[@]}" make_corpus >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
generated="$work/seeds"
mkdir -p "$generated" "$work/profiles"
LLVM_PROFILE_FILE="$work/profiles/make_corpus.profraw" "$build/fuzz/make_corpus" "$generated" >/dev/null 2>&1
rm -f "$work/profiles/make_corpus.profraw"  # the corpus maker is no target

objects=()
for t in "${targets[@]}"; do
  name=${t%%:*} rest=${t#*:}
  corpus=${rest%%:*}
  dirs=("$(seed_dir "$corpus")")
  if [ -n "$extra" ] && [ -d "$extra/$corpus" ]; then dirs+=("$extra/$corpus"); fi
  LLVM_PROFILE_FILE="$work/profiles/$name-%p.profraw" \
    "$build/fuzz/$name" -runs=0 -timeout=30 -rss_limit_mb=2048 "${dirs[@]}" >"$work/$name.log" 2>&1 || {
      tail -20 "$work/$name.log"
      echo "$name: replaying its corpus failed"
      exit 1
    }
  objects+=(-object "$build/fuzz/$name")
done

llvm-profdata-14 merge -sparse "$work"/profiles/*.profraw -o "$work/all.profdata"
llvm-cov-14 report "${objects[@]:1}" -instr-profile="$work/all.profdata" \
  "$root/platform" "$root/store" "$root/delta" "$root/cmd"
