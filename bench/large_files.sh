#!/usr/bin/env bash
# Check-in and check-out of large texts: time and peak memory of revput at
# each of a text's versions, beside RCS ci on the same versions, and of
# revget -p and a plain check-out of the last version.
#
#   bench/large_files.sh [BUILD_DIR] [SIZES_MB] [VERSIONS]
#       BUILD_DIR  where revput and revget are (default: build/release)
#       SIZES_MB   text sizes in megabytes (default: "1 10 50")
#       VERSIONS   versions per text (default: 20)
#
# Each text is made of lines of random words; every later version rewrites
# 1% of the previous version's lines (chosen at random, the same for both
# tools).  Figures are /usr/bin/time's "%e %M": seconds elapsed and peak
# resident set in megabytes.  RCS is installed with apt-get when missing and
# run only as a yardstick.  Everything happens in a scratch directory that
# is removed at the end.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$src_dir/build/release}
sizes=${2:-"1 10 50"}
versions=${3:-20}
build_dir=$(cd "$build_dir" && pwd)
revput=$build_dir/revput
revget=$build_dir/revget
for p in "$revput" "$revget"; do
  [[ -x $p ]] || { echo "no $p: build first (cmake --workflow --preset build)" >&2; exit 1; }
done
if ! command -v ci >/dev/null; then
  apt-get install -y rcs >/dev/null 2>&1 || echo "rcs missing and not installable: its columns stay empty" >&2
fi
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed (apt-get install time)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/large_files.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Runs a command in directory $1 and prints "seconds peak_MB".  What the
# script wrote before goes to the disk first, so that a command's own
# fsync does not pay for the copies of the texts.
measure() {
  local dir=$1
  shift
  local out
  sync
  out=$( (cd "$dir" && /usr/bin/time -f "%e %M" "$@" >/dev/null 2>"$scratch/err.$$"; tail -n 1 "$scratch/err.$$") )
  awk -v s="${out% *}" -v k="${out#* }" 'BEGIN { printf "%.2f %.0f", s, k / 1024 }'
}

# The first version: about $1 megabytes of lines of random words.
first_text() {
  awk -v bytes="$(($1 * 1000000))" -v seed=1 'BEGIN {
    srand(seed)
    while (n < bytes) {
      words = 3 + int(rand() * 10); line = ""
      for (w = 0; w < words; w++) line = line sprintf("%s%x", w ? " " : "", int(rand() * 2^31))
      print line; n += length(line) + 1
    }
  }'
}

# The next version of the text on standard input: 1% of its lines rewritten.
next_text() {
  awk -v seed="$1" 'BEGIN { srand(seed) }
    { if (rand() < 0.01) {
        words = 3 + int(rand() * 10); line = ""
        for (w = 0; w < words; w++) line = line sprintf("%s%x", w ? " " : "", int(rand() * 2^31))
        print line
      } else print }'
}

printf "%-6s %-8s %10s %10s %10s %10s\n" "size" "version" "revput s" "revput MB" "ci s" "ci MB"
for mb in $sizes; do
  v_dir=$scratch/vorn.$mb r_dir=$scratch/rcs.$mb
  mkdir -p "$v_dir" "$r_dir/RCS"
  first_text "$mb" >"$scratch/text"
  for ((v = 1; v <= versions; v++)); do
    if ((v > 1)); then
      next_text "$v" <"$scratch/text" >"$scratch/text.next"
      mv "$scratch/text.next" "$scratch/text"
    fi
    cp "$scratch/text" "$v_dir/file"
    touch -d "@$((1700000000 + v * 60))" "$v_dir/file"
    put=$(measure "$v_dir" "$revput" -v "v$v" -m "version $v" file)
    ci_fig="- -"
    if command -v ci >/dev/null; then
      cp "$scratch/text" "$r_dir/file"
      ci_fig=$(measure "$r_dir" ci -q -l -f -t-large -m"version $v" file)
    fi
    printf "%-6s %-8s %10s %10s %10s %10s\n" "${mb}MB" "$v" ${put% *} ${put#* } ${ci_fig% *} ${ci_fig#* }
  done
  rm -f "$v_dir/file"
  p=$(measure "$v_dir" "$revget" -p -v "v$versions" file)
  g=$(measure "$v_dir" "$revget" -v "v$versions" file)
  co_fig="- -"
  if command -v co >/dev/null; then co_fig=$(measure "$r_dir" co -q -p file); fi
  printf "%-6s %-8s %10s %10s %10s %10s\n" "${mb}MB" "get -p" ${p% *} ${p#* } ${co_fig% *} ${co_fig#* }
  printf "%-6s %-8s %10s %10s\n" "${mb}MB" "get" ${g% *} ${g#* }
  cmp -s "$scratch/text" "$v_dir/file" || echo "${mb}MB: the checked-out text differs from version $versions" >&2
  rcs_size=-
  [[ -f $r_dir/RCS/file,v ]] && rcs_size=$(stat -c %s "$r_dir/RCS/file,v")
  printf "%-6s %-8s rfile %s bytes, RCS file %s bytes\n" "${mb}MB" "on disk" "$(stat -c %s "$v_dir/VORN/file")" "$rcs_size"
  rm -rf "$v_dir" "$r_dir"
done
