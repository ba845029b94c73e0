#!/usr/bin/env bash
# Kill trials: runs each writing command and kills it with SIGKILL at every
# system call (strace's fault injection) and at random moments, then checks
# that nothing was torn, hidden or lost:
#   - the working file and its backup hold their old text or the new one;
#   - the rfile begins with its old bytes and lists the old versions or the
#     new ones;
#   - the next runs (the same command, then another writer) end with the
#     rfile listing every version once, each replica copy equal to the
#     rfile, every text that was in no version still on disk, and no scratch
#     directory, temporary file or lock left behind.
#
# Usage: bash tests/kill_trials.sh BUILD_DIR [SECONDS]
# (KILL_TRIALS_ONLY may name the scenarios to run, separated by blanks.)
# Runs for about SECONDS (default 60) and prints how many trials ran, how
# many of them were killed before the end, and how many broke a rule; exits
# 1 when any did.
set -uo pipefail

bin=$(cd "${1:?usage: kill_trials.sh BUILD_DIR [SECONDS]}" && pwd)
budget=${2:-60}
command -v strace >/dev/null || { echo "kill trials: strace is not installed"; exit 1; }
# Where tracing is not allowed (a container without ptrace), only the
# random moments are tried.
use_strace=1
if ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "kill trials: strace cannot trace here; killing at random moments only"
  use_strace=0
fi
for p in revget revput revmark revlist; do
  [ -x "$bin/$p" ] || { echo "kill trials: $bin/$p is missing"; exit 1; }
done

work=$(mktemp -d /tmp/vorn-kill-XXXXXX)
trap '[ -n "${KILL_TRIALS_KEEP:-}" ] || rm -rf "$work"' EXIT
trials=0
killed=0
violations=0

# Texts: large enough that the writes take a while, different enough that
# the deltas are not tiny.
text() {  # text SEED LINES
  awk -v s="$1" -v n="$2" 'BEGIN { x = s; for (i = 0; i < n; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "line %d of text %d: %d\n", i, s, x } }'
}

at() {  # at FILE TIME: sets the modification time
  touch -d "@$2" "$1"
}

# Each scenario lays out its starting files in the directory given, and
# names its command and the files it watches.
setup_checkout() {
  cd "$1" || return 1
  text 1 20000 > f; at f 1000000000; "$bin/revput" -v 1.1 f >/dev/null
  text 2 20000 > f; at f 1000001000; "$bin/revput" -v 1.2 f >/dev/null
  text 1 20000 > f; at f 1000000000
}
setup_conflict() {
  setup_checkout "$1" && cd "$1" && text 3 20000 > f && at f 1000002000 && text 4 100 > f.old
}
# Several files of one directory in one run, checked out as one batch: f in
# conflict with an earlier backup, g in another version, h absent, k
# already in a conflict of its own.
setup_many() {
  setup_conflict "$1" && cd "$1" || return 1
  local w
  for w in g h k; do
    text 5 3000 > $w; at $w 1000000000; "$bin/revput" -v 1.1 $w >/dev/null
    text 6 3000 > $w; at $w 1000001000; "$bin/revput" -v 1.2 $w >/dev/null
  done
  text 5 3000 > g; at g 1000000000
  rm h
  text 7 3000 > k; at k 1000002000
}
setup_first() {
  cd "$1" && text 1 40000 > f && at f 1000000000
}
# The check-in of 1.2 behind 1.1 adds a delta large enough that revput
# packs the rfile after it: the append scenarios reach packing too.
setup_append() {
  cd "$1" || return 1
  text 1 20000 > f; at f 1000000000; "$bin/revput" -v 1.1 f >/dev/null
  mkdir -p VORN/REPLICA/r1 VORN/REPLICA/r2
  "$bin/revmark" -v 1.1 seed f >/dev/null
  text 5 20000 > f; at f 1000003000
}
# Several new files in one revput, whose rfiles go in as one batch.
setup_firstmany() {
  setup_first "$1" && cd "$1" && text 8 3000 > g && at g 1000000000 && text 9 3000 > h && at h 1000000000
}
# Several files re-checked in in one run: h and f changed (their appends
# synced together), g unchanged and k unchanged but touched (both told
# before the rfile's lock is taken), with a replica whose copies are all
# missing.
setup_remany() {
  cd "$1" || return 1
  text 1 20000 > f; at f 1000000000
  text 8 3000 > g; at g 1000000000
  text 9 3000 > h; at h 1000000000
  text 7 3000 > k; at k 1000000000
  "$bin/revput" -v 1.1 f g h k >/dev/null
  mkdir -p VORN/REPLICA/r1
  text 5 20000 > f; at f 1000003000
  text 6 3000 > h; at h 1000003000
  at k 1000004000
}
setup_mark() {
  setup_append "$1" && cd "$1" && "$bin/revput" -v 1.2 f >/dev/null
}
setup_unmark() {
  setup_mark "$1" && cd "$1" && "$bin/revmark" -v 1.2 edit f >/dev/null
}

# Versions of a large text, each with one line more, behind a small first
# one: the sixth check-in re-bases the rfile (its deltas pass 64 KiB and
# 1.5 times its text).
setup_rebase() {
  cd "$1" || return 1
  text 1 20 > f; at f 1000000000; "$bin/revput" -v 1.1 f >/dev/null
  text 2 4000 > f
  for v in 2 3 4 5; do
    echo "edit $v" >> f; at f $((1000000000 + v)); "$bin/revput" -v 1.$v f >/dev/null
  done
  mkdir -p VORN/REPLICA/r1
  echo "edit 6" >> f; at f 1000003000
}

# KILL_TRIALS_ONLY="many first" runs only the scenarios named.
read -r -a scenarios <<< "${KILL_TRIALS_ONLY:-checkout conflict many first firstmany append remany mark unmark rebase}"
# The working files a scenario watches (f when not named here).
declare -A watched=([many]="f g h k" [firstmany]="f g h" [remany]="f g h k")
declare -A cmd=(
  [checkout]="revget -v 1.2 f"
  [conflict]="revget -v 1.2 f"
  [many]="revget -v 1.2 f g h k"
  [first]="revput -v 1.1 f"
  [firstmany]="revput -v 1.1 f g h"
  [append]="revput -v 1.2 f"
  [remany]="revput -v 1.2 h g k f"
  [mark]="revmark -v 1.2 edit f"
  [unmark]="revmark -u edit f"
  [rebase]="revput -v 1.6 f"
)

# The versions an rfile lists, one line each; the aliases BASE and base
# that a re-base adds are left out.
versions() {
  "$bin/revlist" "$1" 2>/dev/null | sed -n 's|.*/VORN/f/||p' | grep -v $'^\(BASE\|base\)\t' | sort
}

# The append offset word of an rfile's header.
append_offset() {
  od -A n -t d4 -j 32 -N 4 "$1" 2>/dev/null | tr -d ' '
}

# Leftovers of any run: scratch directories, temporary rfiles and copies,
# replica locks.
leftovers() {
  find "$1" \( -name '.revget-*' -o -name '.revput.*' -o -name '.replica.*' -o -name '.lock' \) -print
}

violation() {
  violations=$((violations + 1))
  echo "VIOLATION ($1, $2): $3"
}

# Checks one trial's directory against the states before and after a clean
# run (in $work/$s.old and $work/$s.new).
check() {  # check SCENARIO DIR WHAT
  local s=$1 d=$2 what=$3 old=$work/$s.old new=$work/$s.new w
  for w in ${watched[$s]:-f}; do
    for f in $w $w.old; do
      if [ -e "$d/$f" ] || [ -e "$old/$f" ] || [ -e "$new/$f" ]; then
        if ! cmp -s "$d/$f" "$old/$f" 2>/dev/null && ! cmp -s "$d/$f" "$new/$f" 2>/dev/null; then
          # A backup may also hold the working file's old text.
          if [ "$f" != $w.old ] || ! cmp -s "$d/$f" "$old/$w" 2>/dev/null; then
            [ "$f" = $w ] || [ -e "$d/$f" ] || continue
            # A working file that was absent may still be.
            [ "$f" = $w ] && [ ! -e "$old/$f" ] && [ ! -e "$d/$f" ] && continue
            violation "$s" "$what" "$f is neither its old text nor the new one"
          fi
        fi
      fi
    done
    # An earlier backup is replaced only once the new text is in place:
    # while the working file holds its old text, so does the backup.
    if [ -e "$old/$w.old" ] && cmp -s "$d/$w" "$old/$w" && ! cmp -s "$d/$w.old" "$old/$w.old"; then
      violation "$s" "$what" "$w.old was replaced while $w still holds its old text"
    fi
  done
  if [ -e "$old/VORN/f" ]; then
    local n; n=$(stat -c %s "$old/VORN/f")
    if ! cmp -s -n "$n" "$d/VORN/f" "$old/VORN/f"; then
      # A check-in that packs the rfile rewrites it whole, with a new
      # append offset, and one that re-bases it writes it anew: then every
      # old version checks out of it as before.
      if { [ "$(append_offset "$d/VORN/f")" != "$(append_offset "$old/VORN/f")" ] &&
           cmp -s -n 32 "$d/VORN/f" "$old/VORN/f"; } ||
         { [ "$s" = rebase ] && cmp -s -n 4 "$d/VORN/f" "$old/VORN/f"; }; then
        local v
        for v in $(versions "$old/VORN/f" | grep -v '[<>]'); do
          if ! cmp -s <("$bin/revget" -p -r "$d/VORN/f" -v "$v" f 2>/dev/null) \
                      <("$bin/revget" -p -r "$old/VORN/f" -v "$v" f 2>/dev/null); then
            violation "$s" "$what" "version $v of the packed rfile checks out otherwise"
          fi
        done
      else
        violation "$s" "$what" "the rfile's old bytes changed"
      fi
    fi
  fi
  # The other rfiles of a batch: absent, or whole with the new versions.
  for w in ${watched[$s]:-}; do
    [ "$w" != f ] && [ -e "$d/VORN/$w" ] && [ ! -e "$old/VORN/$w" ] || continue
    [ "$("$bin/revlist" "$d/VORN/$w" 2>/dev/null | sed -n "s|.*/VORN/$w/||p" | sort)" = \
      "$("$bin/revlist" "$new/VORN/$w" 2>/dev/null | sed -n "s|.*/VORN/$w/||p" | sort)" ] ||
      violation "$s" "$what" "VORN/$w lists neither no versions nor the new ones"
  done
  if [ -e "$d/VORN/f" ]; then
    local now; now=$(versions "$d/VORN/f")
    if [ "$now" != "$(versions "$old/VORN/f")" ] && [ "$now" != "$(versions "$new/VORN/f")" ]; then
      violation "$s" "$what" "the rfile lists neither the old versions nor the new ones"
    fi
  fi

  # The next runs mend what the kill left.
  (cd "$d" && "$bin/"${cmd[$s]} >/dev/null 2>&1)
  # The rerun of a writer alone brings the replicas up, also when it finds
  # nothing to write.
  if [ "$s" != checkout ] && [ "$s" != conflict ] && [ "$s" != many ] && [ -e "$d/VORN/f" ]; then
    for r in "$d"/VORN/REPLICA/*/; do
      [ -d "$r" ] || continue
      cmp -s "$r/f" "$d/VORN/f" || violation "$s" "$what" "after the rerun replica ${r#"$d"/} differs from the rfile"
    done
  fi
  if [ -e "$d/VORN/f" ]; then
    (cd "$d" && "$bin/revmark" -v 1.1 mend f >/dev/null 2>&1)
    local expect; expect=$( (versions "$new/VORN/f"; echo "mend<1.1") | sort -u)
    if [ "$(versions "$d/VORN/f")" != "$expect" ]; then
      violation "$s" "$what" "after the next runs the rfile lists $(versions "$d/VORN/f" | tr '\n' ' ')"
    fi
    for r in "$d"/VORN/REPLICA/*/; do
      [ -d "$r" ] || continue
      cmp -s "$r/f" "$d/VORN/f" || violation "$s" "$what" "replica ${r#"$d"/} differs from the rfile"
    done
  fi
  # No text that a clean run keeps on disk is lost (a clean check-out
  # moves an earlier backup on to f.old.N; a text in a version is never
  # lost).
  for w in ${watched[$s]:-f}; do
    for t in "$old/$w" "$old/$w.old"; do
      [ -e "$t" ] || continue
      local kept=0
      for c in "$new/$w" "$new/$w".old*; do
        [ -e "$c" ] && cmp -s "$c" "$t" && kept=1
      done
      [ "$kept" = 1 ] || continue
      local found=0
      for c in "$d/$w" "$d/$w".old*; do
        [ -e "$c" ] && cmp -s "$c" "$t" && found=1
      done
      [ "$found" = 1 ] || violation "$s" "$what" "the text of ${t#"$old"/} is gone"
    done
  done
  local left; left=$(leftovers "$d")
  [ -z "$left" ] || violation "$s" "$what" "left behind: ${left//$d\//}"
}

# Prepares the pristine start, the states before and after a clean run, and
# the list of system calls of a clean run.
for s in "${scenarios[@]}"; do
  mkdir -p "$work/$s.start"
  "setup_$s" "$work/$s.start" || { echo "kill trials: setting up $s failed"; exit 1; }
  cp -a "$work/$s.start" "$work/$s.old"
  cp -a "$work/$s.start" "$work/$s.new"
  (cd "$work/$s.new" && "$bin/"${cmd[$s]} >/dev/null) || { echo "kill trials: a clean $s failed"; exit 1; }
  cp -a "$work/$s.start" "$work/$s.count"
  : > "$work/$s.trace"
  [ "$use_strace" = 1 ] && (cd "$work/$s.count" && strace -f -qq -o "$work/$s.trace" "$bin/"${cmd[$s]} >/dev/null)
  # Syscall name and its occurrence number, one line per call after exec.
  sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$work/$s.trace" | tail -n +2 |
    awk '{ n[$1]++; print $1, n[$1] }' > "$work/$s.calls"
done

# One trial: a fresh copy of the start, the command run under KILL at the
# given call (or at a random moment), the checks.
trial() {  # trial SCENARIO (call NAME N | moment MICROSECONDS)
  local s=$1 kind=$2 d=$work/trial
  rm -rf "$d"
  cp -a "$work/$s.start" "$d"
  local rc
  if [ "$kind" = call ]; then
    { (cd "$d" && strace -f -qq -o /dev/null -e trace=all -e "inject=$3:signal=KILL:when=$4" \
      "$bin/"${cmd[$s]} >/dev/null 2>&1); } 2>/dev/null
    rc=$?
  else
    (cd "$d" && exec "$bin/"${cmd[$s]} >/dev/null 2>&1) &
    local pid=$!
    sleep "$(printf '0.%06d' "$3")"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rc=$?
  fi
  trials=$((trials + 1))
  [ "$rc" -eq 137 ] && killed=$((killed + 1))
  check "$s" "$d" "$kind ${3}${4:+ #$4}"
}

started=$(date +%s)
# Every call of every scenario while the time lasts, in a shuffled order so
# that a short budget still reaches all parts; then random moments.
mapfile -t plan < <(for s in "${scenarios[@]}"; do sed "s/^/$s /" "$work/$s.calls"; done | shuf --random-source=<(yes))
i=0
while [ $(( $(date +%s) - started )) -lt $((budget * 3 / 4)) ] && [ "$i" -lt "${#plan[@]}" ]; do
  read -r s name n <<< "${plan[$i]}"
  trial "$s" call "$name" "$n"
  i=$((i + 1))
done
calls_done=$i
RANDOM=7
while [ $(( $(date +%s) - started )) -lt "$budget" ]; do
  s=${scenarios[$((RANDOM % ${#scenarios[@]}))]}
  trial "$s" moment $((RANDOM % 30000))
done

echo "kill trials: $trials trials ($calls_done of ${#plan[@]} system calls, $((trials - calls_done)) random moments)," \
  "$killed killed before the end, $violations violations"
[ "$violations" -eq 0 ]
