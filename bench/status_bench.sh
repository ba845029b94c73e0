#!/usr/bin/env bash
# Times revstatus over many working files with small rfiles in one directory
# beside `git status` on the same files, as whole commands.
#
#   bash bench/status_bench.sh [BUILD_DIR] [FILES] [RUNS]
#
# BUILD_DIR  where revput and revstatus are (default: build/release)
# FILES      working files in the one directory (default: 10000)
# RUNS       timed runs of each command (default: 20)
#
# Two trees are timed: every file unchanged, and 1 in 100 edited (so the
# bytes of those are compared).  Both commands write to /dev/null; git runs
# with its index and file-system caches warm, as revstatus does.  Uses
# farm-bench (pairs the two commands run by run), else hyperfine, else a loop
# over date +%s%N.  Everything lives in a scratch directory that is removed
# at the end.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src_dir/build/release}" && pwd)
files=${2:-10000}
runs=${3:-20}
work=$(mktemp -d /tmp/status_bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

cd "$work"
for i in $(seq 1 "$files"); do printf 'line one of %d\nline two\n' "$i" >"f$i"; done
ls | grep '^f' | xargs "$build/revput" >/dev/null
git init -q . && git add -A . ':!VORN' && git -c user.name=b -c user.email=b@b commit -qm bench
git status --porcelain >/dev/null

time_pair() {  # label
  local label=$1
  echo "== $label: revstatus -s vs git status --porcelain ($files files)"
  if command -v farm-bench >/dev/null; then
    farm-bench -n "$runs" --warmup 2 --vs "sh -c 'exec git status --porcelain >/dev/null'" -- \
      sh -c "exec $build/revstatus -s >/dev/null"
  elif command -v hyperfine >/dev/null; then
    hyperfine -N -w 2 -r "$runs" "$build/revstatus -s" "git status --porcelain"
  else
    for cmd in "$build/revstatus -s" "git status --porcelain"; do
      local best=0
      for _ in $(seq 1 "$runs"); do
        local t0 t1
        t0=$(date +%s%N); $cmd >/dev/null || true; t1=$(date +%s%N)
        local d=$(((t1 - t0) / 1000))
        if [ "$best" = 0 ] || [ "$d" -lt "$best" ]; then best=$d; fi
      done
      echo "$cmd: best of $runs: $best us"
    done
  fi
}

time_pair "unchanged"
for i in $(seq 1 100 "$files"); do printf 'edited\n' >>"f$i"; done
git status --porcelain >/dev/null || true
time_pair "1 in 100 edited"
