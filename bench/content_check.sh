#!/usr/bin/env bash
# Times what judging a working file by its bytes costs: a check-out that
# finds the file fresh, a check-out that overwrites a file holding another
# version, and a check-in that finds the file fresh.  Each command handles
# 200 working files against one rfile holding a real history, so the
# process start-up does not hide the per-file cost.
#
#   bash bench/content_check.sh [--bin DIR] [--against DIR] [--corpus DIR] [--runs N]
#
# --bin      directory of the revget and revput to time (default build/default)
# --against  a second build's directory, timed beside the first
# --corpus   the history (default: ../shared/corpus/thanks beside the
#            repository: versions v0001 ... and their times in "times")
# --runs     timed runs per command (default 20)
#
# Needs hyperfine.  The scratch directory is removed at the end.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
bin=$src_dir/build/default
against=
corpus=$src_dir/../shared/corpus/thanks
runs=20
while [ $# -gt 0 ]; do
  case $1 in
    --bin) bin=$2; shift 2 ;;
    --against) against=$2; shift 2 ;;
    --corpus) corpus=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--bin DIR] [--against DIR] [--corpus DIR] [--runs N]" >&2; exit 2 ;;
  esac
done
if [ ! -f "$corpus/times" ]; then
  echo "no corpus at $corpus: nothing timed"
  exit 0
fi
command -v hyperfine >/dev/null || { echo "hyperfine is needed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The whole history checked in, each version with its own time.
last= prev= last_time= prev_time=
while read -r name t _; do
  case $name in '' | \#*) continue ;; esac
  cp "$corpus/$name" thanks
  touch -d "@$t" thanks
  "$bin/revput" -v "$name" thanks >/dev/null
  prev=$last prev_time=$last_time last=$name last_time=$t
done <"$corpus/times"
rm thanks
echo "rfile: $(wc -c <VORN/thanks) bytes; versions to $last ($(wc -c <"$corpus/$last") bytes)"

# fresh/: the newest version with its time; template/: the one before it.
mkdir fresh template over
for i in $(seq -w 1 200); do
  cp "$corpus/$last" "fresh/w$i"
  touch -d "@$last_time" "fresh/w$i"
  cp "$corpus/$prev" "template/w$i"
  touch -d "@$prev_time" "template/w$i"
done

builds=("$bin")
[ -n "$against" ] && builds+=("$against")
for b in "${builds[@]}"; do
  echo "== $b"
  hyperfine -N --runs "$runs" --warmup 2 \
    -n "revget, 200 fresh files" "sh -c 'cd fresh && exec $b/revget -r ../VORN/thanks -v $last w*'" \
    -n "revget, 200 files overwritten" --prepare "sh -c 'cp -p template/* over/'" \
    "sh -c 'cd over && exec $b/revget -r ../VORN/thanks -v $last w*'" \
    -n "revput, 200 fresh files" "sh -c 'cd fresh && exec $b/revput -r ../VORN/thanks w*'"
done
