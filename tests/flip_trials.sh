#!/usr/bin/env bash
# Flip trials: single-bit damage to rfiles that revput and revmark made.
# Each trial flips one bit of one byte of a copy of an rfile, then runs
# revget -p (LATEST, and a few versions by name), revlist -l and revcheck on
# it.  A flip escapes when what revget or revlist prints differs from what
# it printed for the sound rfile, while revget reported no error and
# revcheck reported nothing (exit status 0): damage that changes a
# check-out or a listing without a word.
#
# Usage: bash tests/flip_trials.sh BUILD_DIR [SECONDS] [STRIDE]
# Trials run over every byte of each rfile; with STRIDE n, every n-th byte
# only (starting at a different byte each rfile).  All eight bits of a byte
# are flipped when STRIDE is 1, else the bit of the byte's offset modulo 8.
# Stops after about SECONDS (default: no limit) and prints the trials run,
# how many changed some output, how many of those revget or revcheck
# reported, and the escapes; exits 1 when any flip escaped.
set -uo pipefail

bin=$(cd "${1:?usage: flip_trials.sh BUILD_DIR [SECONDS] [STRIDE]}" && pwd)
budget=${2:-0}
stride=${3:-1}
for p in revget revput revmark revlist revcheck; do
  [ -x "$bin/$p" ] || { echo "flip trials: $bin/$p is missing"; exit 1; }
done

work=$(mktemp -d /tmp/vorn-flip-XXXXXX)
trap '[ -n "${FLIP_TRIALS_KEEP:-}" ] || rm -rf "$work"' EXIT
start=$SECONDS

text() {  # text SEED LINES
  awk -v s="$1" -v n="$2" 'BEGIN { x = s; for (i = 0; i < n; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "line %d of text %d: %d\n", i, s, x } }'
}
at() { touch -d "@$2" "$1"; }

# The rfiles: a plain history; one with a marker set and one released; one
# checked in from two domains.
make_rfiles() {
  cd "$work" || exit 1
  mkdir -p plain marked domains
  (cd plain && for v in 1 2 3 4; do text "$v" 12 > f; at f $((1000000000 + v * 1000)); "$bin/revput" -v "v$v" f; done) >/dev/null
  (cd marked && for v in 1 2 3; do text "$((v + 10))" 8 > f; at f $((1000000000 + v * 1000)); "$bin/revput" -v "v$v" f; done
   "$bin/revmark" -v v3 edit f; "$bin/revmark" -v v2 review f; "$bin/revmark" -u review f) >/dev/null
  (cd domains && text 21 8 > f; at f 1000001000; "$bin/revput" -v v1 f
   text 22 8 > f; at f 1000002000; "$bin/revput" -o 2 -v v2 f
   text 23 8 > f; at f 1000003000; "$bin/revput" -v v3 f) >/dev/null
}

# What the commands print for the rfile in directory $1, one block each;
# revget's errors count as reports.
observe() {
  local d=$1 out rc reported=0
  cd "$d" || exit 1
  for args in "" "-v v1" "-v v2" "-v LATEST"; do
    # shellcheck disable=SC2086
    out=$("$bin/revget" -p $args f 2>&1); rc=$?
    printf '%s\n== %s\n' "$out" "$rc"
    case $out in *"<ERR>"*) reported=1 ;; esac
    [ "$rc" -ne 0 ] && reported=1
  done
  "$bin/revlist" -l VORN/f 2>&1; echo "== $?"
  echo "$reported" > "$work/reported"
}

make_rfiles
trials=0
changed=0
caught=0
escapes=0
out_of_time=0
for name in plain marked domains; do
  src="$work/$name"
  size=$(stat -c %s "$src/VORN/f")
  base=$(observe "$src")
  [ "$(cat "$work/reported")" = 0 ] || { echo "flip trials: the sound $name rfile gives errors"; exit 1; }
  "$bin/revcheck" "$src/VORN/f" >/dev/null 2>&1 || { echo "flip trials: revcheck calls the sound $name rfile damaged"; exit 1; }
  trial="$work/trial-$name"
  rm -rf "$trial"; mkdir -p "$trial/VORN"
  cp "$src/VORN/f" "$trial/VORN/f"
  first=$(( $(printf '%s' "$name" | cksum | cut -d' ' -f1) % stride ))
  for ((i = first; i < size; i += stride)); do
    if [ "$budget" -gt 0 ] && [ $((SECONDS - start)) -ge "$budget" ]; then out_of_time=1; break 2; fi
    byte=$(od -An -tu1 -j "$i" -N1 "$src/VORN/f" | tr -d ' ')
    if [ "$stride" -eq 1 ]; then bits="0 1 2 3 4 5 6 7"; else bits=$((i % 8)); fi
    for b in $bits; do
      trials=$((trials + 1))
      printf "\\$(printf %03o $((byte ^ (1 << b))))" | dd of="$trial/VORN/f" bs=1 seek="$i" conv=notrunc status=none
      got=$(observe "$trial")
      reported=$(cat "$work/reported")
      check=0
      "$bin/revcheck" "$trial/VORN/f" >/dev/null 2>&1 || check=1
      if [ "$got" != "$base" ]; then
        changed=$((changed + 1))
        if [ "$reported" = 1 ] || [ "$check" = 1 ]; then
          caught=$((caught + 1))
        else
          escapes=$((escapes + 1))
          echo "escape: $name byte $i bit $b"
        fi
      fi
      printf "\\$(printf %03o "$byte")" | dd of="$trial/VORN/f" bs=1 seek="$i" conv=notrunc status=none
    done
  done
done
[ "$out_of_time" = 1 ] && echo "flip trials: stopped after ${budget}s"
echo "flip trials: $trials flips, $changed changed some output, $caught of those reported, $escapes escaped"
[ "$escapes" -eq 0 ]
