#!/usr/bin/env bash
# Store size: checks each history in one version at a time, with revput
# and with RCS's ci (run as a black box, for comparison), and prints the
# size of the store each leaves and how long the check-ins took.
#
# Usage: bash bench/store_size.sh BUILD_DIR [OTHER_BUILD_DIR] [SHAPE ...]
# SHAPE is thanks, relnotes (the shared corpus, ../shared/corpus or
# $VORN_CORPUS) or journal (made here: 1,000 versions of a file that gains
# one line of about 65 bytes per version).  OTHER_BUILD_DIR, when given,
# is checked in the same way (another commit's programs, for a
# comparison).  Everything happens in a scratch directory that is removed
# at the end.
set -uo pipefail

bin=$(cd "${1:?usage: store_size.sh BUILD_DIR [OTHER_BUILD_DIR] [SHAPE ...]}" && pwd)
shift
other=""
if [ $# -gt 0 ] && [ -d "$1" ]; then other=$(cd "$1" && pwd); shift; fi
shapes=("$@")
[ ${#shapes[@]} -gt 0 ] || shapes=(thanks relnotes journal)
here=$(cd "$(dirname "$0")" && pwd)
corpus=${VORN_CORPUS:-$here/../../shared/corpus}
[ -d "$corpus" ] || corpus=/work/shared/corpus
have_rcs=1
command -v ci >/dev/null || { echo "store size: RCS's ci is not installed; its column stays empty"; have_rcs=0; }

work=$(mktemp -d /tmp/vorn-store-size-XXXXXX)
trap 'rm -rf "$work"' EXIT

# Lays out the versions of a shape as work/src/SHAPE/v0001.. with a times
# file of "name epoch" lines.  False when its corpus is absent.
versions_of() {  # versions_of SHAPE
  local src=$work/src/$1
  mkdir -p "$src"
  case $1 in
    journal)
      awk -v dir="$src" 'BEGIN {
        x = 7; text = "";
        for (i = 1; i <= 1000; i++) {
          x = (x * 1103515245 + 12345) % 2147483648;
          text = text sprintf("%05d journal entry %010d: the day went as planned, nothing else\n", i, x);
          f = sprintf("%s/v%04d", dir, i); printf "%s", text > f; close(f);
          printf "v%04d %d\n", i, 1000000000 + 60 * i > (dir "/times");
        }
      }' ;;
    *)
      [ -d "$corpus/$1" ] || return 1
      awk '!/^#/ { print $1, $2 }' "$corpus/$1/times" > "$src/times"
      cp "$corpus/$1"/v[0-9]* "$src/" ;;
  esac
}

# Checks every version of SHAPE in with the revput of BIN in a fresh
# directory; prints "KB SECONDS".
vorn_size() {  # vorn_size BIN SHAPE
  local d=$work/run-$RANDOM-$2
  mkdir -p "$d" && cd "$d" || return 1
  local start end
  start=$(date +%s.%N)
  while read -r name epoch; do
    cp "$work/src/$2/$name" f
    touch -d "@$epoch" f
    "$1/revput" f >/dev/null 2>&1
  done < "$work/src/$2/times"
  end=$(date +%s.%N)
  echo "$(( $(stat -c %s VORN/f) / 1024 )) $(echo "$end - $start" | bc)"
  cd "$work" && rm -rf "$d"
}

rcs_size() {  # rcs_size SHAPE
  local d=$work/rcs-$1
  mkdir -p "$d" && cd "$d" || return 1
  while read -r name epoch; do
    cp "$work/src/$1/$name" f
    ci -q -f -l -m"$name" -t-"$1" f </dev/null >/dev/null 2>&1
  done < "$work/src/$1/times"
  echo $(( $(stat -c %s f,v) / 1024 ))
  cd "$work" && rm -rf "$d"
}

printf '%-9s %8s %9s %9s %7s %9s' shape versions "rcs KB" "vorn KB" "x rcs" "ci s"
[ -n "$other" ] && printf ' %9s %9s' "other KB" "other s"
printf '\n'
for shape in "${shapes[@]}"; do
  if ! versions_of "$shape"; then echo "$shape: no corpus at $corpus, skipped"; continue; fi
  n=$(wc -l < "$work/src/$shape/times")
  rcs=-
  [ $have_rcs = 1 ] && rcs=$(rcs_size "$shape")
  read -r kb secs < <(vorn_size "$bin" "$shape")
  ratio=-
  [ "$rcs" != - ] && [ "$rcs" -gt 0 ] && ratio=$(echo "scale=2; $kb / $rcs" | bc)
  printf '%-9s %8s %9s %9s %7s %9.2f' "$shape" "$n" "$rcs" "$kb" "$ratio" "$secs"
  if [ -n "$other" ]; then
    read -r okb osecs < <(vorn_size "$other" "$shape")
    printf ' %9s %9.2f' "$okb" "$osecs"
  fi
  printf '\n'
done
