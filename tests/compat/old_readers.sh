#!/bin/bash
# Readers built before check-in notes existed read rfiles that carry them
# as they read rfiles without: the same listings, selections, check-outs
# and checks.
#
#   old_readers.sh OLD_BUILD NEW_BUILD
#
# OLD_BUILD holds revput, revlist, revget, revmark (and revcheck when it was
# built) of a commit before notes; NEW_BUILD the same programs of this
# tree.  The same history is checked in twice, in one scratch directory:
# with today's revput, messages and authors, and with the old revput,
# neither.  Every check-in of the two happens within the same second (the
# history is made again until it does), so the check-in times agree and the
# rfiles differ in their notes alone.  Then the old readers' output on both
# must be the same, and the new revlist's listings on the new rfile the
# same as the old revlist's.  Touches nothing outside its scratch directory.
set -u
old=$1
new=$2
scratch=$(mktemp -d /tmp/old_readers.XXXXXX) || exit 2
trap 'rm -rf "$scratch"' EXIT
export TZ=UTC

# One history in directory $1 checked in with revput $2, messages when $3.
step() {  # dir revput with_messages n
  local dir=$1 put=$2 msgs=$3 n=$4 text
  case $n in
    1) text=$'one\ntwo\n'; stamp=200001010000 ;;
    2) text=$'one\ntwo\nthree\n'; stamp=200101010000 ;;
    3) text=$'zero\none\ntwo\nthree\n'; stamp=200201010000 ;;
    4) text=$'zero\none\nthree\n'; stamp=200301010000 ;;
  esac
  printf '%s' "$text" > "$dir/f"
  touch -t "$stamp" "$dir/f"
  if [ "$msgs" = yes ]; then
    case $n in
      1) (cd "$dir" && "$put" -m "first: the file begins" f) ;;
      2) (cd "$dir" && printf 'three lines now\nand a second line\n' | "$put" -F - -v rel2 f) ;;
      3) (cd "$dir" && "$put" -m "$(printf 'm%.0s' $(seq 1 200))" f) ;;
      4) (cd "$dir" && "$put" -o 2 -m "in domain 2" f) ;;
    esac
  else
    case $n in
      1) (cd "$dir" && "$put" f) ;;
      2) (cd "$dir" && "$put" -v rel2 f) ;;
      3) (cd "$dir" && "$put" f) ;;
      4) (cd "$dir" && "$put" -o 2 f) ;;
    esac
  fi
}

made=no
for attempt in 1 2 3 4 5 6 7 8; do
  rm -rf "$scratch/with" "$scratch/without"
  mkdir -p "$scratch/with" "$scratch/without"
  same=yes
  for n in 1 2 3 4; do
    before=$(date +%s)
    step "$scratch/with" "$new/revput" yes $n > /dev/null || { echo "new revput failed at step $n"; exit 1; }
    step "$scratch/without" "$old/revput" no $n > /dev/null || { echo "old revput failed at step $n"; exit 1; }
    [ "$(date +%s)" = "$before" ] || same=no
  done
  if [ $same = yes ]; then made=yes; break; fi
done
[ $made = yes ] || { echo "could not check the two histories in within one second each"; exit 1; }
for d in with without; do
  (cd "$scratch/$d" && "$old/revmark" -v rel2 edit f > /dev/null) || { echo "revmark failed"; exit 1; }
done
cmp -s "$scratch/with/VORN/f" "$scratch/without/VORN/f" && { echo "the rfiles carry no notes"; exit 1; }

fail=0
compare() {  # label, then the command run in each directory
  local label=$1; shift
  local a b
  a=$(cd "$scratch/with" && "$@" 2>&1; echo "status $?")
  b=$(cd "$scratch/without" && "$@" 2>&1; echo "status $?")
  if [ "$a" != "$b" ]; then
    echo "FAIL $label"; diff <(echo "$b") <(echo "$a") | head -20; fail=1
  else
    echo "ok   $label ($(echo "$a" | wc -l) lines)"
  fi
}

for which in old new; do
  if [ $which = old ]; then prog=$old; else prog=$new; fi
  for opts in "" "-l" "-l -c" "-l -u" "-i" "-m" "-l -i -m"; do
    compare "$which revlist $opts" "$prog/revlist" $opts VORN/f
  done
  for sel in LATEST BASE rel2 '[Jan 1 2001]' 'LATEST-1' 'rel2|LATEST'; do
    compare "$which revlist -l -v '$sel'" "$prog/revlist" -l -v "$sel" VORN/f
    compare "$which revlist -l -o 2 -v '$sel'" "$prog/revlist" -l -o 2 -v "$sel" VORN/f
  done
done
for sel in "" LATEST BASE rel2 '[Jan 1 2002]' 'LATEST-2'; do
  args=(-p); [ -n "$sel" ] && args+=(-v "$sel")
  compare "old revget ${args[*]}" "$old/revget" "${args[@]}" f
  compare "old revget -o 2 ${args[*]}" "$old/revget" -o 2 "${args[@]}" f
done
# A check-out into the working file: the text and the times it is given.
for d in with without; do
  (cd "$scratch/$d" && rm -f f && "$old/revget" -v rel2 f > out && cat f && stat -c '%Y %a' f) > "$scratch/$d.co" 2>&1
done
if cmp -s "$scratch/with.co" "$scratch/without.co"; then echo "ok   old revget -v rel2 into f"; else echo "FAIL old revget into f"; fail=1; fi
if [ -x "$old/revcheck" ]; then
  compare "old revcheck" "$old/revcheck" f
fi
exit $fail
