#!/usr/bin/env bash
# The built programs run by two real users, A and B, who share a group
# directory: once set-group-ID and group-writable (2775), once sticky and
# writable by all (1777).  Each trial below runs in a fresh directory of each
# form and checks what the programs promise there: nobody's text is lost or
# written where it does not belong, another user's marker or lock is
# honoured without blocking, and every failure says why.
#
# Needs root to switch users; skips (exit 77) otherwise.  Everything happens
# in a private scratch directory: the programs are copied into it (so the
# two users can run them), and the users' files live nowhere else.
#
#   shared_dir_trials_test.sh BIN_DIR
set -uo pipefail
bin_dir=$1

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root to run the programs as two other users"
  exit 77
fi
if ! command -v setpriv >/dev/null || ! command -v flock >/dev/null; then
  echo "SKIP: needs setpriv and flock"
  exit 77
fi

# Two uids and a group that no account uses.
A=54411 B=54412 G=54410
B_NAME=$B  # without a passwd entry a user is shown as the number

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 0755 "$scratch"
mkdir "$scratch/bin"
for p in revget revput revmark revlist; do
  cp "$bin_dir/$p" "$scratch/bin/$p"
  chmod 0755 "$scratch/bin/$p"
done
# A's own directory, which B must not be able to make A's programs write.
mkdir -m 0700 "$scratch/home_a"
chown "$A:$G" "$scratch/home_a"

status=0
fail() {
  echo "FAIL: [$form $case_name] $*"
  status=1
}

# With TRIALS_TRACE set, each run is shown: who, what, what it said.
trace() {
  [[ -n ${TRIALS_TRACE:-} ]] || return 0
  printf '== [%s %s] as %s: %s\n%s\n(status %s)\n' "$form" "$case_name" "$1" "$2" "$3" "$rc"
}

# run_as USER SNIPPET: the snippet run by bash as USER (group G, no other
# groups, umask 002) in the trial's directory.  Leaves out, err and rc.
run_as() {
  local uid=$1 snippet=$2
  (cd "$d" && setpriv --reuid="$uid" --regid="$G" --clear-groups -- \
    env -i PATH="$scratch/bin:/usr/bin:/bin" TZ=UTC LC_ALL=C HOME="$d" \
    bash -c "umask 002; $snippet") >"$scratch/out" 2>"$scratch/err"
  rc=$?
  out=$(<"$scratch/out")
  err=$(<"$scratch/err")
  trace "$uid" "$snippet" "$out"$'\n'"$err"
}

expect_eq() {  # LABEL ACTUAL WANTED
  [[ $2 == "$3" ]] || fail "$1: got [$2], want [$3]"
}
expect_match() {  # LABEL ACTUAL REGEX
  [[ $2 =~ $3 ]] || fail "$1: got [$2], want a match of /$3/"
}
expect_no_match() {  # LABEL ACTUAL REGEX
  [[ ! $2 =~ $3 ]] || fail "$1: got [$2], want no match of /$3/"
}
# run_merged USER SNIPPET: the same with standard error joined to standard
# output, in the order written (a reason line flushes standard output
# first).  Leaves all and rc.
run_merged() {
  local uid=$1 snippet=$2
  (cd "$d" && setpriv --reuid="$uid" --regid="$G" --clear-groups -- \
    env -i PATH="$scratch/bin:/usr/bin:/bin" TZ=UTC LC_ALL=C HOME="$d" \
    bash -c "umask 002; $snippet") >"$scratch/all" 2>&1
  rc=$?
  all=$(<"$scratch/all")
  trace "$uid" "$snippet" "$all"
}
# In all: every failure line ("<ERR> ..." or "Version ... existed") is
# followed right away by one reason line "PROGRAM: PATH: REASON", and no
# reason line stands anywhere else.
expect_reasons() {  # PROGRAM
  local prev="" line
  while IFS= read -r line; do
    if [[ $line == "$1: "* ]]; then
      [[ $line =~ ^$1:\ .+:\ .+$ ]] || fail "reason line of form PROGRAM: PATH: REASON: got [$line]"
      [[ $prev == "<ERR>"* || $prev =~ ^Version\ .*\ existed$ ]] ||
        fail "reason line [$line] follows [$prev], not a failure line"
    elif [[ $prev == "<ERR>"* || $prev =~ ^Version\ .*\ existed$ ]]; then
      fail "failure line [$prev] followed by [$line], not by its reason"
    fi
    prev=$line
  done <<<"$all"$'\n'
}
# A fresh shared directory of the form under test, owned by root and the
# group.
make_shared() {
  mkdir "$1"
  chown "root:$G" "$1"
  case $form in
    setgid_2775) chmod 2775 "$1" ;;
    sticky_1777) chmod 1777 "$1" ;;
  esac
}
mode_of() { stat -c %a "$1"; }
owner_of() { stat -c %u "$1"; }

# --- The trials ---------------------------------------------------------

# What stands at f.old before the check-outs, set up by B (or by nobody).
# A's two check-outs over edited text keep both edits: with no f.old, or
# A's own, the first backup moves on to f.old.N and the newer one takes
# f.old; anything else at f.old is left as it is and both edits go to
# f.old.N.
old_occupants=(none none_untimed other_users_file directory link)

trial_backups_keep_both_edits() {
  local occupant
  for occupant in "${old_occupants[@]}"; do
    d=$base/backups_$occupant
    make_shared "$d"
    case $occupant in
      other_users_file) run_as "$B" 'echo "B backup" > f.old' ;;
      directory) run_as "$B" 'mkdir f.old' ;;
      link) run_as "$B" 'echo "B target" > target; ln -s target f.old' ;;
    esac
    if [[ $occupant == none_untimed ]]; then
      # As typed at a prompt: versions and edits likely within one second,
      # so an edit may have the modification time of a version.
      run_as "$A" 'echo one > f; revput -v 1.1 f; echo two >> f; revput -v 1.2 f
        echo "edit A" >> f; revget -v 1.1 f; echo "edit B" >> f; revget -v 1.2 f'
    else
      # The times set apart, so that no edit has the modification time of
      # a version.
      run_as "$A" 'echo one > f; touch -d @1600000000 f; revput -v 1.1 f
        echo two >> f; touch -d @1600000100 f; revput -v 1.2 f
        echo "edit A" >> f; touch -d @1600000200 f; revget -v 1.1 f
        echo "edit B" >> f; touch -d @1600000300 f; revget -v 1.2 f'
    fi
    expect_eq "$occupant: status" "$rc" 0
    expect_eq "$occupant: f" "$(<"$d/f")" $'one\ntwo'
    local with_a="" with_b="" file
    for file in "$d"/f.old*; do
      [[ -f $file && ! -L $file && $(owner_of "$file") == "$A" ]] || continue
      [[ $(<"$file") == $'one\ntwo\nedit A' ]] && with_a=${file##*/}
      [[ $(<"$file") == $'one\nedit B' ]] && with_b=${file##*/}
    done
    [[ -n $with_a ]] || fail "$occupant: edit A lost (out [$out])"
    [[ -n $with_b ]] || fail "$occupant: edit B lost (out [$out])"
    case $occupant in
      none | none_untimed) expect_eq "$occupant: newest backup" "$with_b" f.old ;;
      other_users_file)
        expect_eq "$occupant: B's f.old" "$(<"$d/f.old")" "B backup"
        expect_eq "$occupant: B's f.old owner" "$(owner_of "$d/f.old")" "$B"
        ;;
      directory)
        [[ -d $d/f.old && ! -L $d/f.old ]] || fail "$occupant: f.old no longer B's directory"
        expect_eq "$occupant: f.old empty" "$(ls -A "$d/f.old")" ""
        ;;
      link)
        expect_eq "$occupant: link" "$(readlink "$d/f.old")" target
        expect_eq "$occupant: link target" "$(<"$d/target")" "B target"
        ;;
    esac
  done
}

# B plants a replica before A's first check-in, or into the repository
# directory A's check-in made: a symbolic link to A's private directory, a
# directory of B's own, or a REPLICA that is a link to a directory of B's.
# A's check-in stands, writes nothing there or where it leads, says which
# entry it did not use, and fails.
replica_plants=(link_entry other_users_entry linked_replica_dir)

trial_replica_plants_not_used() {
  local when plant private unused
  for when in before_first_checkin after_first_checkin; do
    for plant in "${replica_plants[@]}"; do
      d=$base/replica_${when}_$plant
      make_shared "$d"
      private=$scratch/home_a/private_${form}_${when}_$plant
      mkdir -m 0700 "$private"
      chown "$A:$G" "$private"
      if [[ $when == after_first_checkin ]]; then
        run_as "$A" 'echo one > f; revput -v 1.1 f'
        expect_eq "$when $plant: first check-in" "$out" "<IN> f(1.1)"
      fi
      case $plant in
        link_entry)
          run_as "$B" "mkdir -p VORN/REPLICA && ln -s '$private' VORN/REPLICA/x"
          unused=$d/VORN/REPLICA/x
          ;;
        other_users_entry)
          run_as "$B" "mkdir -p VORN/REPLICA/x"
          unused=$d/VORN/REPLICA/x
          ;;
        linked_replica_dir)
          run_as "$B" "mkdir -p VORN b_replicas/x && ln -s ../b_replicas VORN/REPLICA"
          unused=$d/b_replicas/x
          ;;
      esac
      expect_eq "$when $plant: B's plant" "$rc" 0
      run_merged "$A" 'echo two >> f; revput -v 1.2 f'
      expect_match "$when $plant: out" "$all" $'^<IN> f\\(1\\.2\\)\n<ERR> replica [^ ]*/(x|REPLICA) not used: '
      expect_eq "$when $plant: status" "$rc" 1
      expect_eq "$when $plant: written through the link" "$(ls -A "$private")" ""
      expect_eq "$when $plant: written in B's directory" "$(ls -A "$unused")" ""
      expect_reasons revput
    done
  done
}

# B's marker holds A's check-in; B's own check-in goes through.
trial_marker_of_other_user() {
  d=$base/marker
  make_shared "$d"
  run_as "$A" 'echo one > f; chmod 664 f; revput -v 1.1 f'
  expect_eq "A's first check-in" "$out" "<IN> f(1.1)"
  run_as "$B" 'revmark -v LATEST edit f'
  expect_eq "B's marker" "$out" "<MARK> f(edit<1.1)"
  expect_eq "B's marker: status" "$rc" 0
  run_merged "$A" 'echo "A edit" >> f; revput -v 1.2 f'
  expect_match "A held" "$all" "^<ERR> f: 1.1 is marked as edit by $B_NAME, not checked in"$'\n'
  expect_eq "A held: status" "$rc" 1
  expect_reasons revput
  run_as "$A" 'revlist f'
  expect_no_match "no 1.2 after A's refused check-in" "$out" '/1\.2'
  run_as "$B" 'echo "B edit" >> f; revput -v 1.2 f'
  expect_eq "B's own check-in" "$out" "<IN> f(1.2)"
  expect_eq "B's own check-in: status" "$rc" 0
}

# A private working file gives a private rfile, whatever the umask allows.
trial_private_file_private_rfile() {
  d=$base/umask
  make_shared "$d"
  run_as "$A" 'umask 022; echo secret > db.conf; chmod 600 db.conf; revput db.conf'
  expect_eq "status" "$rc" 0
  expect_match "rfile mode" "$(mode_of "$d/VORN/db.conf")" '^[0-7]00$'
}

# B may only read A's rfile; B's flock on it does not stand in A's way.
trial_flock_by_reader_does_not_block() {
  d=$base/flock
  make_shared "$d"
  run_as "$A" 'echo one > f; chmod 644 f; revput -v 1.1 f'
  expect_eq "first check-in" "$out" "<IN> f(1.1)"
  (cd "$d" && exec setsid setpriv --reuid="$B" --regid="$G" --clear-groups -- \
    flock -s VORN/f sleep 30) >/dev/null 2>&1 &
  local holder=$!
  local tries=0
  while flock -n -x "$d/VORN/f" true 2>/dev/null; do
    ((++tries > 100)) && break
    sleep 0.1
  done
  run_as "$A" 'echo two >> f; revput -v 1.2 f'
  kill -- -"$holder" 2>/dev/null || kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  ((tries <= 100)) || fail "B's flock was never held"
  expect_eq "A's check-in" "$out" "<IN> f(1.2)"
  expect_eq "status" "$rc" 0
}

# Checking in an older version's text after a roll-back makes a version,
# and LATEST names it; a file that is LATEST's text is FRESH however new
# its modification time.
trial_rollback_and_fresh() {
  d=$base/rollback
  make_shared "$d"
  run_as "$A" "printf 'one\n' > f; touch -d @1600000000 f; revput -v A f
    printf 'two\n' > f; touch -d @1600000100 f; revput -v B f
    revget -v A f; revput -v C f"
  expect_match "roll-back check-in" "$out" $'\n<IN> f\\(C\\)$'
  run_as "$A" 'revlist -v LATEST f'
  expect_match "LATEST" "$out" $'/LATEST\t->C$'
  run_as "$A" "echo same > g; touch -d '-1 hour' g; revput -v 1.1 g; touch g; revput g"
  expect_eq "fresh" "$out" $'<IN> g(1.1)\n<FRESH> g'
  expect_eq "fresh: status" "$rc" 0
  run_as "$A" 'revlist g'
  expect_eq "one version of g" "$(grep -c 'g/1' <<<"$out")" 1
}

# An empty operand is reported and the others are still handled, by each
# program.
trial_empty_operand() {
  d=$base/empty
  make_shared "$d"
  run_merged "$A" "echo a > a; echo b > b; revput -v 1.1 a '' b"
  expect_match "revput" "$all" $'^<IN> a\\(1\\.1\\)\n<ERR> empty file name\n[^\n]*\n<IN> b\\(1\\.1\\)$'
  expect_eq "revput: status" "$rc" 1
  expect_reasons revput
  run_merged "$A" "rm a b; revget a '' b"
  expect_match "revget" "$all" $'^<OUT> a\\(1\\.1\\)\n<ERR> empty file name\n[^\n]*\n<OUT> b\\(1\\.1\\)$'
  expect_eq "revget: status" "$rc" 1
  expect_reasons revget
  run_merged "$A" "revmark -v LATEST x a '' b"
  expect_match "revmark" "$all" $'^<MARK> a\\(x<1\\.1\\)\n<ERR> empty file name\n[^\n]*\n<MARK> b\\(x<1\\.1\\)$'
  expect_eq "revmark: status" "$rc" 1
  expect_reasons revmark
  run_as "$A" 'revlist a b'
  expect_match "markers on a and b" "$out" $'/a/x<1\\.1\n.*/b/x<1\\.1'
}

# revmark finds the rfile that revput -D made.
trial_marker_in_given_dir() {
  d=$base/store_dir
  make_shared "$d"
  run_as "$A" 'echo one > f; revput -D store -v 1.1 f'
  expect_eq "revput -D" "$out" "<IN> f(1.1)"
  [[ -f $d/store/f ]] || fail "no rfile store/f"
  run_merged "$A" 'revmark -D store -v LATEST x f'
  expect_eq "revmark -D" "$all" "<MARK> f(x<1.1)"
  expect_eq "revmark -D: status" "$rc" 0
  run_as "$A" 'revlist store/f'
  expect_match "marker listed" "$out" '/x<1\.1'
}

# Each failure line of revget has its reason on standard error.
trial_failure_reasons() {
  d=$base/reasons
  make_shared "$d"
  run_merged "$A" 'echo x > g; revget g'
  expect_match "missing rfile" "$all" '^<ERR> '
  expect_eq "missing rfile: status" "$rc" 1
  expect_reasons revget

  run_as "$A" 'echo secret > f; chmod 600 f; revput -v 1.1 f'
  expect_eq "private check-in" "$out" "<IN> f(1.1)"
  run_merged "$B" 'revget -p f'
  expect_match "unreadable rfile" "$all" $'^<ERR> [^\n]*\nrevget: [^\n]*: Permission denied$'
  expect_eq "unreadable rfile: status" "$rc" 1
  expect_reasons revget

  run_merged "$A" 'revget -p f > /dev/full'
  expect_match "full output" "$all" $'^<ERR> [^\n]*\nrevget: [^\n]*: No space left on device$'
  expect_no_match "full output" "$all" 'checksum'
  expect_eq "full output: status" "$rc" 1
  expect_reasons revget
}

# A time window whose date cannot be read: the one reason line says so.
trial_bad_date_reason() {
  d=$base/bad_date
  make_shared "$d"
  run_as "$A" 'echo one > f; revput -v 1.1 f'
  expect_eq "check-in" "$out" "<IN> f(1.1)"
  run_merged "$A" "revget -v '[2026-12-01 10:00]' f"
  expect_match "bad date" "$all" $'^<ERR> [^\n]*\nrevget: [^\n]*not a date[^\n]*$'
  expect_eq "bad date: status" "$rc" 1
  expect_reasons revget
}

# A taken version name: the line names the version, the reason line the
# file and the rfile.
trial_version_existed() {
  d=$base/existed
  make_shared "$d"
  run_merged "$A" 'echo one > f; revput -v 1.1 f; echo two >> f; revput -v 1.1 f'
  expect_eq "out" "$all" $'<IN> f(1.1)\nVersion 1.1 existed\nrevput: f: version 1.1 is already in VORN/f; choose another name with -v'
  expect_eq "status" "$rc" 1
  expect_reasons revput
}

trials=(
  trial_backups_keep_both_edits
  trial_replica_plants_not_used
  trial_marker_of_other_user
  trial_private_file_private_rfile
  trial_flock_by_reader_does_not_block
  trial_rollback_and_fresh
  trial_empty_operand
  trial_marker_in_given_dir
  trial_failure_reasons
  trial_version_existed
  trial_bad_date_reason
)

# The two forms of a shared group directory.
for form in setgid_2775 sticky_1777; do
  base=$scratch/$form
  mkdir -m 0755 "$base"
  for case_name in "${trials[@]}"; do
    "$case_name"
  done
done

[[ $status == 0 ]] && echo "PASS: every trial in both forms of shared directory"
exit $status
