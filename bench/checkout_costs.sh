#!/usr/bin/env bash
# Where a check-out's time goes beyond the work itself.  For each rfile, in
# one hyperfine run (no shell, output into a file removed before each run):
# `cat` of the version's text, `revget -p`, `revget` into a file, and
# `revget` into a file with fsync and fdatasync made no-ops by a preloaded
# shim built here.  The last is for measuring only: a real check-out needs
# both calls to keep "<OUT>" true across a crash; the difference to the row
# above it is what they cost.
#
#   bash bench/checkout_costs.sh [--revget PATH] [--runs N] [-v VERSION] RFILE ...
#
# --revget  the program timed (default: build/release/revget, else
#           build/default/revget)
# --runs    timed runs per command (default 60, after 10 warm-up runs)
# -v        the version checked out (default: the newest)
#
# Each rfile is copied into a scratch directory first; the working name is
# the rfile's own file name.  Prints the medians in ms and their ratio to
# `cat`.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
revget=
runs=60
version=()
rfiles=()
while [ $# -gt 0 ]; do
  case $1 in
    --revget) revget=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -v) version=(-v "$2"); shift 2 ;;
    -*) echo "usage: bash bench/checkout_costs.sh [--revget PATH] [--runs N] [-v VERSION] RFILE ..." >&2; exit 2 ;;
    *) rfiles+=("$1"); shift ;;
  esac
done
if [ ${#rfiles[@]} -eq 0 ]; then
  echo "usage: bash bench/checkout_costs.sh [--revget PATH] [--runs N] [-v VERSION] RFILE ..." >&2
  exit 2
fi
if [ -z "$revget" ]; then
  for b in "$src_dir/build/release/revget" "$src_dir/build/default/revget"; do
    [ -x "$b" ] && { revget=$b; break; }
  done
fi
[ -n "$revget" ] && [ -x "$revget" ] || { echo "checkout_costs: no revget built (try --revget PATH)" >&2; exit 1; }
revget=$(cd "$(dirname "$revget")" && pwd)/$(basename "$revget")
command -v hyperfine >/dev/null || { echo "checkout_costs: hyperfine is missing (apt-get install hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The shim: both calls answer success at once.
cat > "$work/nosync.cc" <<'EOF'
extern "C" int fsync(int) { return 0; }
extern "C" int fdatasync(int) { return 0; }
EOF
c++ -O2 -shared -fPIC "$work/nosync.cc" -o "$work/nosync.so"

i=0
for rfile in "${rfiles[@]}"; do
  i=$((i + 1))
  name=$(basename "$rfile")
  dir=$work/h$i
  mkdir -p "$dir/VORN"
  cp "$rfile" "$dir/VORN/$name"
  cd "$dir"
  "$revget" -p "${version[@]}" "$name" > "$work/text$i" 2>/dev/null
  v=${version[1]:-newest}
  hyperfine -N --style none -w 10 -r "$runs" --prepare "rm -f $name text" --output ./text \
    --export-json "$work/h$i.json" \
    "cat $work/text$i" \
    "$revget -p ${version[*]} $name" \
    "$revget ${version[*]} $name" >/dev/null
  LD_PRELOAD=$work/nosync.so hyperfine -N --style none -w 10 -r "$runs" --prepare "rm -f $name text" \
    --output ./text --export-json "$work/n$i.json" "$revget ${version[*]} $name" >/dev/null
  cmp -s "$name" "$work/text$i" || { echo "checkout_costs: wrong text from revget for $rfile" >&2; exit 1; }
  python3 - "$work/h$i.json" "$work/n$i.json" "$rfile ($v, $(wc -c < "$work/text$i") bytes)" <<'EOF'
import json, sys
rows = json.load(open(sys.argv[1]))["results"] + json.load(open(sys.argv[2]))["results"]
labels = ["cat", "revget -p", "revget into a file", "revget into a file, fsync a no-op"]
cat = rows[0]["median"]
print(sys.argv[3])
for label, r in zip(labels, rows):
    print(f"  {label:34} {r['median'] * 1e3:7.2f} ms  {r['median'] / cat:5.2f} x cat")
print(f"  {'the two fsyncs':34} {(rows[2]['median'] - rows[3]['median']) * 1e3:7.2f} ms")
EOF
  cd "$src_dir"
done
