#!/usr/bin/env bash
# Times revget and revlist beside peer tools on the same histories and writes
# the tables of docs/performance.md.
#
#   bash bench/peers.sh [--corpus DIR] [--work DIR] [--out FILE] [--runs N]
#                       [--no-synth] [--synth-only] [--synth "KIB:VERSIONS ..."]
#                       [--keep] [--report-only] [--no-many] [--many-only]
#
# --corpus  the histories (default: ../shared/corpus beside the repository);
#           without them only the synthetic histories are timed
# --work    scratch directory; the peers' repositories are kept there between
#           runs (default: build/peers)
# --out     the Markdown file written (default: docs/performance.md)
# --runs    timed runs per command (default 30; synthetic histories 10)
# --synth   the synthetic histories: base size in KiB and number of versions
# --keep    keep the figures of the earlier run for what this run does not
#           time (each table then says when it was measured)
# --report-only  rewrite the page from the figures of the last run
# --no-many    leave out the many-file section (10,000 files in one command)
# --many-only  time only the many-file section and rewrite only its part of
#              the page
# --many-before DIR  also time the revput in DIR (an earlier build) in the
#              check-in rows, in the same hyperfine calls, as "before"
#
# Missing peers are installed from the distribution's packages (rcs, cssc,
# xdelta3, hyperfine; git must be present); a peer that cannot be had drops
# out of the tables.  Peers are run as black boxes, for comparison only.
# Every command's output goes to a file that is removed before each run.
set -euo pipefail

src_dir=$(cd "$(dirname "$0")/.." && pwd)
corpus=$src_dir/../shared/corpus
work=$src_dir/build/peers
out_file=$src_dir/docs/performance.md
runs=30
synth_runs=10
do_corpus=1
do_synth=1
report_only=0
keep=0
do_many=1
many_only=0
many_runs=3
many_before=
synth_sizes="1024:1000 1024:10000 1024:100000 10240:1000 10240:10000 51200:1000 51200:10000"

while [ $# -gt 0 ]; do
  case $1 in
    --corpus) corpus=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --out) out_file=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --no-synth) do_synth=0; shift ;;
    --synth-only) do_corpus=0; shift ;;
    --synth) synth_sizes=$2; shift 2 ;;
    --report-only) report_only=1; do_corpus=0; do_synth=0; do_many=0; shift ;;
    --keep) keep=1; shift ;;
    --no-many) do_many=0; shift ;;
    --many-only) many_only=1; do_corpus=0; do_synth=0; keep=1; shift ;;
    --many-before) many_before=$(cd "$2" && pwd)/revput; shift 2 ;;
    *) echo "usage: bash bench/peers.sh [--corpus DIR] [--work DIR] [--out FILE] [--runs N] [--no-synth] [--synth-only] [--synth \"KIB:VERSIONS ...\"]" >&2; exit 2 ;;
  esac
done

log() { echo "peers: $*" >&2; }

# --- Peers --------------------------------------------------------------
cssc_dir=/usr/lib/x86_64-linux-gnu/cssc
have() { command -v "$1" >/dev/null 2>&1; }
need_packages=()
have hyperfine || need_packages+=(hyperfine)
have co || need_packages+=(rcs)
[ -x "$cssc_dir/get" ] || need_packages+=(cssc)
have xdelta3 || need_packages+=(xdelta3)
if [ ${#need_packages[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && have apt-get; then
    log "installing ${need_packages[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${need_packages[@]}" >/dev/null ||
      { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y "${need_packages[@]}" >/dev/null; } ||
      log "could not install ${need_packages[*]}"
  else
    log "missing ${need_packages[*]} (install them as root with apt-get)"
  fi
fi
[ -x "$cssc_dir/get" ] || cssc_dir=$(dirname "$(command -v get 2>/dev/null || echo /nonexistent/get)")
have hyperfine || { log "hyperfine is needed"; exit 1; }
has_rcs=0; have co && have ci && have rlog && has_rcs=1
has_cssc=0; [ -x "$cssc_dir/get" ] && [ -x "$cssc_dir/admin" ] && [ -x "$cssc_dir/delta" ] && has_cssc=1
has_xdelta=0; have xdelta3 && has_xdelta=1
has_git=0; have git && has_git=1

# --- Our programs, optimised ------------------------------------------------
log "building (bench preset)"
cmake --preset bench -S "$src_dir" >/dev/null
cmake --build --preset bench -j8 --target revget revlist revput synth_history >/dev/null
bin=$src_dir/build/bench
revget=$bin/revget revlist=$bin/revlist revput=$bin/revput

mkdir -p "$work"
work=$(cd "$work" && pwd)
results=$work/results
[ $report_only = 1 ] || [ $keep = 1 ] || rm -rf "$results"
mkdir -p "$results"

# hyperfine, no shell in between (the commands take a few milliseconds, less
# than a shell's start-up can be told apart from): standard output goes to
# the file text, and the commands that write a file write out; both are
# removed before each run.  The JSON goes to $results/$1.json.  Commands run
# in the current directory.
time_commands() {
  local name=$1 n=$2
  shift 2
  hyperfine -N --style none --warmup 5 --runs "$n" --prepare 'rm -f out text' --output ./text \
    --export-json "$results/$name.json" "$@" >/dev/null
}

# Runs each command as time_commands would and checks that it leaves the
# text of file $1 in text (standard output) or out.
check_commands() {
  local want=$1
  shift
  for c in "$@"; do
    rm -f out text
    # shellcheck disable=SC2086  # the command is split into words as hyperfine -N does
    $c > text 2>/dev/null || { log "failed: $c"; exit 1; }
    [ -e out ] && mv out text
    cmp -s text "$want" || { log "wrong text from: $c"; exit 1; }
  done
  rm -f out text
}

# --- Histories from the corpus -----------------------------------------------
# Layout of $work/<history>/: versions from the corpus as v0001..., times;
# VORN/out (our rfile of working file "out"), RCS/out,v, s.out (SCCS),
# git.d (a bare git repository, file "out"), xd/ (xdelta3 deltas of the
# timed versions against the oldest).
build_history() {
  local hist=$1 from=$2 dir=$work/$1
  mkdir -p "$dir"
  cd "$dir"
  local names=() times=()
  while read -r name _ _ _ _ _ rcs_epoch; do
    case $name in '#'*|'') continue ;; esac
    names+=("$name"); times+=("$rcs_epoch")
  done < "$from/times"
  local n=${#names[@]}
  printf '%s\n' "${names[@]}" > names

  log "$hist: checking in $n versions with revput"
  rm -rf VORN out work-vorn
  mkdir -p work-vorn
  local start end
  start=$(date +%s.%N)
  for i in "${!names[@]}"; do
    cp "$from/${names[$i]}" work-vorn/out
    touch -d "@${times[$i]}" work-vorn/out
    (cd work-vorn && "$revput" -v "${names[$i]}" out >/dev/null)
  done
  end=$(date +%s.%N)
  mv work-vorn/VORN VORN
  rm -rf work-vorn
  echo "$n $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" > checkin-seconds

  if [ $has_rcs = 1 ] && [ ! -f RCS/done ]; then
    log "$hist: RCS"
    rm -rf RCS work-rcs && mkdir -p RCS work-rcs
    for i in "${!names[@]}"; do
      cp "$from/${names[$i]}" work-rcs/out
      (cd work-rcs && ci -q -f -l -d"$(date -u -d "@${times[$i]}" '+%Y/%m/%d %H:%M:%S')" -m"${names[$i]}" -t-"$hist" out ../RCS/out,v)
    done
    rm -rf work-rcs
    touch RCS/done
  fi
  if [ $has_cssc = 1 ] && [ ! -f sccs-done ]; then
    log "$hist: CSSC"
    rm -rf s.out work-sccs && mkdir -p work-sccs
    (cd work-sccs &&
      cp "$from/${names[0]}" init && "$cssc_dir/admin" -iinit -n ../s.out >/dev/null 2>&1 && rm init &&
      for i in "${!names[@]}"; do
        [ "$i" = 0 ] && continue
        "$cssc_dir/get" -e -s ../s.out >/dev/null 2>&1
        cp "$from/${names[$i]}" out
        "$cssc_dir/delta" -s -y"${names[$i]}" ../s.out >/dev/null 2>&1
      done)
    rm -rf work-sccs
    touch sccs-done
  fi
  if [ $has_git = 1 ] && [ ! -f git.d/done ]; then
    log "$hist: git"
    rm -rf git.d && git init -q --bare git.d
    {
      for i in "${!names[@]}"; do
        local f=$from/${names[$i]}
        echo "commit refs/heads/main"
        echo "committer bench <bench@localhost> ${times[$i]} +0000"
        echo "data ${#names[$i]}"
        echo "${names[$i]}"
        echo "M 100644 inline out"
        echo "data $(stat -c %s "$f")"
        cat "$f"
        echo
      done
    } | git --git-dir=git.d fast-import --quiet
    git --git-dir=git.d symbolic-ref HEAD refs/heads/main
    git --git-dir=git.d gc -q
    touch git.d/done
  fi
  cd "$src_dir"
}

# The oldest, a middle and the newest version: index (1-based) and name.
chosen_versions() {
  local n; n=$(wc -l < "$1/names")
  for i in 1 $(((n + 1) / 2)) "$n"; do echo "$i $(sed -n "${i}p" "$1/names")"; done
}

time_history() {
  local hist=$1 from=$2 dir=$work/$1
  rm -f "$results/$hist"-*.json
  date -u '+%Y-%m-%d %H:%M UTC' > "$results/$hist.when"
  cd "$dir"
  local n; n=$(wc -l < names)
  local first; first=$(head -1 names)
  while read -r i name; do
    log "$hist: version $name ($i of $n)"
    local cmds=("cat $from/$name"
      "$revget -r VORN/out -v $name out"
      "$revget -p -r VORN/out -v $name out")
    [ $has_rcs = 1 ] && cmds+=("co -q -p1.$i RCS/out,v" "co -q -r1.$i RCS/out,v")
    [ $has_cssc = 1 ] && cmds+=("$cssc_dir/get -s -p -r1.$i s.out")
    [ $has_git = 1 ] && cmds+=("git --git-dir=git.d show main~$((n - i)):out")
    if [ $has_xdelta = 1 ]; then
      mkdir -p xd
      xdelta3 -e -f -S none -s "$from/$first" "$from/$name" "xd/$name"
      cmds+=("xdelta3 -d -f -s $from/$first xd/$name out")
    fi
    check_commands "$from/$name" "${cmds[@]}"
    time_commands "$hist-$i" "$runs" "${cmds[@]}"
  done < <(chosen_versions "$dir")

  log "$hist: listing"
  local cmds=("$revlist VORN/out" "$revlist -l VORN/out")
  [ $has_rcs = 1 ] && cmds+=("rlog RCS/out,v")
  [ $has_cssc = 1 ] && cmds+=("$cssc_dir/prs s.out")
  [ $has_git = 1 ] && cmds+=("git --git-dir=git.d log main")
  time_commands "$hist-list" "$runs" "${cmds[@]}"
  cd "$src_dir"
}

if [ $do_corpus = 1 ]; then
  if [ -d "$corpus" ]; then
    corpus=$(cd "$corpus" && pwd)
    for d in "$corpus"/*/; do
      [ -f "$d/times" ] || continue
      h=$(basename "$d")
      build_history "$h" "$corpus/$h"
      time_history "$h" "$corpus/$h"
    done
  else
    log "no corpus at $corpus: skipping the real histories (give --corpus DIR)"
  fi
fi

# --- Synthetic histories ------------------------------------------------------
if [ $do_synth = 1 ]; then
  for size_versions in $synth_sizes; do
    kib=${size_versions%%:*} versions=${size_versions##*:}
    d=$work/synth-$kib-$versions
    rm -f "$results/synth-$kib-$versions".* "$results/synth-$kib-$versions"-*
    log "synthetic: $kib KiB, $versions versions"
    rm -rf "$d"
    read -r oldest _ newest < <("$bin/synth_history" "$d" "$kib" "$versions")
    cd "$d"
    cp VORN/synth VORN/synth.orig
    rfile_bytes=$(stat -c %s VORN/synth)
    newest_bytes=$(stat -c %s newest.txt)
    check_commands newest.txt "$revget -r VORN/synth -v $newest out" "$revget -p -r VORN/synth -v $newest out"
    # One more check-in on the whole history: the rfile is put back before
    # each run.
    checkin="cp VORN/synth.orig VORN/synth && cp next.txt synth && touch -d @1900000000 synth"
    # A check-in of a large text takes seconds: fewer runs there.
    checkin_runs=$synth_runs
    [ "$kib" -gt 2048 ] && checkin_runs=3
    hyperfine -N --style none --warmup 1 --runs "$checkin_runs" --prepare "bash -c '$checkin'" \
      --export-json "$results/synth-$kib-$versions-in.json" "$revput -v next synth" >/dev/null
    cp VORN/synth.orig VORN/synth
    cmds=("cat newest.txt"
      "$revget -r VORN/synth -v $newest out"
      "$revget -p -r VORN/synth -v $newest out"
      "$revget -r VORN/synth -v $oldest out"
      "$revlist VORN/synth"
      "$revlist -l VORN/synth")
    if [ $has_xdelta = 1 ]; then
      # The floor: the newest version decoded from a delta against the base
      # that xdelta3 made itself.
      "$revget" -p -r VORN/synth -v "$oldest" x > base.txt 2>/dev/null
      xdelta3 -e -f -S none -s base.txt newest.txt newest.xd
      cmds+=("xdelta3 -d -f -s base.txt newest.xd out")
      check_commands newest.txt "xdelta3 -d -f -s base.txt newest.xd out"
    fi
    time_commands "synth-$kib-$versions" "$synth_runs" "${cmds[@]}"
    echo "$kib $versions $rfile_bytes $newest_bytes $(date -u '+%H:%M')" > "$results/synth-$kib-$versions.sizes"
    cd "$src_dir"
  done
fi

# --- Many files in one command ----------------------------------------------------
# 10,000 working files of about 1.5 KB in one directory, 10 versions each,
# under vorn, RCS and git.  Timed through a shell (the file lists are long),
# each row's commands in one hyperfine call, each command with its own
# preparation (not timed): check-out into an empty directory, first
# check-in of all files, and a re-check-in after 100 of them were edited.
many_section() {
  local m=$work/many n=${MANY_FILES:-10000} i v
  rm -rf "$m" && mkdir -p "$m"
  cd "$m"
  # Writes version $2 of the n files into directory $1, each with its own
  # modification time.
  gen() {
    python3 - "$1" "$2" "$n" <<'GEN'
import os, sys
d, v, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d, exist_ok=True)
for i in range(n):
    lines = [f"line {k:02d} of file {i:05d}: {'abcdefghij' * 4} {(i * 7919 + k) % 100003}\n" for k in range(24)]
    for w in range(1, v + 1):
        lines[(w * 5 + i) % 24] = f"line changed in version {w} of file {i:05d}: {'klmnopqrst' * 3}\n"
    p = os.path.join(d, f"f{i:05d}")
    with open(p, "w") as f:
        f.write("".join(lines))
    os.utime(p, (1000000000 + v * 1000, 1000000000 + v * 1000))
GEN
  }
  for ((i = 0; i < n; i++)); do printf 'f%05d\n' "$i"; done > names
  log "many files: building the histories (10 versions of $n files)"
  mkdir -p vorn rcs/RCS git
  (cd git && git init -q && git config user.email b@e && git config user.name bench)
  for ((v = 1; v <= 10; v++)); do
    gen vorn "$v"
    (cd vorn && "$revput" -v "1.$v" $(cat ../names) >/dev/null)
    if [ $has_rcs = 1 ]; then
      gen rcs "$v"
      if [ "$v" = 1 ]; then (cd rcs && ci -q -i -t-x -l $(cat ../names)) else (cd rcs && ci -q -m. -l $(cat ../names)); fi
    fi
    if [ $has_git = 1 ]; then
      gen git "$v"
      (cd git && git add -A && git commit -q -m "v$v")
    fi
  done
  gen fresh 1
  # Check-out of every file into a directory without working files.
  local out=() prep=()
  out+=("cd $m/vorn && $revget \$(cat ../names) >/dev/null"); prep+=("cd $m/vorn && rm -f f*")
  if [ $has_rcs = 1 ]; then out+=("cd $m/rcs && co -q \$(cat ../names)"); prep+=("cd $m/rcs && rm -f f*"); fi
  if [ $has_git = 1 ]; then out+=("cd $m/git && git checkout -q -- ."); prep+=("cd $m/git && rm -f f*"); fi
  local args=() k
  for k in "${!out[@]}"; do args+=(--prepare "${prep[$k]}" "${out[$k]}"); done
  log "many files: check-out"
  hyperfine --style none --runs "$many_runs" --export-json "$results/many-out.json" "${args[@]}" >/dev/null
  (cd vorn && "$revget" $(cat ../names) >/dev/null)
  [ $has_rcs = 1 ] && (cd rcs && co -q -l $(cat ../names) 2>/dev/null)
  [ $has_git = 1 ] && (cd git && git checkout -q -- .)
  # First check-in of every file.
  out=() prep=() args=()
  out+=("cd $m/w-vorn && $revput -v 1.1 \$(cat ../names) >/dev/null"); prep+=("rm -rf $m/w-vorn && cp -a $m/fresh $m/w-vorn")
  if [ -n "$many_before" ]; then
    out+=("cd $m/w-vorn && $many_before -v 1.1 \$(cat ../names) >/dev/null"); prep+=("rm -rf $m/w-vorn && cp -a $m/fresh $m/w-vorn")
  fi
  if [ $has_rcs = 1 ]; then
    out+=("cd $m/w-rcs && ci -q -i -t-x \$(cat ../names)"); prep+=("rm -rf $m/w-rcs && cp -a $m/fresh $m/w-rcs && mkdir $m/w-rcs/RCS")
  fi
  if [ $has_git = 1 ]; then
    out+=("cd $m/w-git && git init -q && git add -A && git -c user.email=b@e -c user.name=bench commit -q -m v1")
    prep+=("rm -rf $m/w-git && cp -a $m/fresh $m/w-git")
  fi
  for k in "${!out[@]}"; do args+=(--prepare "${prep[$k]}" "${out[$k]}"); done
  log "many files: first check-in"
  hyperfine --style none --runs "$many_runs" --export-json "$results/many-first.json" "${args[@]}" >/dev/null
  # Re-check-in after editing 100 of them: the edits are made afresh on a
  # copy of the 10-version history before each run.
  edit100() {  # edit100 DIR
    local j
    for ((j = 0; j < n; j += n / 100)); do
      printf 'an edited line\n' >> "$1/$(printf 'f%05d' "$j")"
      touch -d @1000020000 "$1/$(printf 'f%05d' "$j")"
    done
  }
  export -f edit100; export n
  out=() prep=() args=()
  out+=("cd $m/e-vorn && $revput -v 1.11 \$(cat ../names) >/dev/null"); prep+=("rm -rf $m/e-vorn && cp -a $m/vorn $m/e-vorn && edit100 $m/e-vorn")
  if [ -n "$many_before" ]; then
    out+=("cd $m/e-vorn && $many_before -v 1.11 \$(cat ../names) >/dev/null"); prep+=("rm -rf $m/e-vorn && cp -a $m/vorn $m/e-vorn && edit100 $m/e-vorn")
  fi
  if [ $has_git = 1 ]; then
    out+=("cd $m/e-git && git commit -q -a -m v11"); prep+=("rm -rf $m/e-git && cp -a $m/git $m/e-git && edit100 $m/e-git")
  fi
  for k in "${!out[@]}"; do args+=(--prepare "${prep[$k]}" "${out[$k]}"); done
  log "many files: re-check-in after editing 100"
  hyperfine --style none --shell bash --runs "$many_runs" --export-json "$results/many-edit.json" "${args[@]}" >/dev/null
  cd "$work"
  rm -rf "$m"
}

# The many-file table, as its own section of the page: replaces the one
# already there, or goes at the end.
many_page() {
  python3 - "$results" "$out_file" "$(date -u -r "$results/many-out.json" '+%Y-%m-%d %H:%M UTC')" "$many_runs" "$(df -T "$work" | awk 'NR==2{print $2}')" "$revput" <<'PY'
import json, os, sys
results, out_file, when, runs, fs, ours_bin = sys.argv[1:7]
def load(name):
    try:
        with open(os.path.join(results, name + ".json")) as f:
            return [(r["command"], r["median"]) for r in json.load(f)["results"]]
    except OSError:
        return None
def who(cmd):
    for word, shown in [("revget", "`revget`"), ("revput", "`revput`"), ("co ", "RCS `co`"), ("ci ", "RCS `ci -i`"),
                        ("git checkout", "`git checkout`"), ("git commit -q -a", "`git commit -a`"), ("git init", "`git add` + `git commit`")]:
        if word in cmd:
            return shown
    return cmd
lines = ["## Many files in one command", "",
         f"Measured {when} on an {fs} file system shared with other work, by `bash bench/peers.sh --many-only`:",
         "10,000 files of about 1.5 KB in one directory, 10 versions each.  Each row's commands ran in one",
         f"`hyperfine` call through a shell (median of {runs} runs), each with its own untimed preparation",
         "(an empty directory, a fresh copy of the files or of the history with 100 files edited); the",
         "ratio is vorn's time over the peer's named in the goal.", "",
         "`revget` and a first `revput` finish the files of one directory in batches of up to 256 files",
         "or 64 MiB: all texts written, their writeback started together and then waited for, all renamed",
         "(or linked) into place, the directory synced once, and only then each `<OUT>` or `<IN>` printed.",
         "Before that, with two syncs a file and a scratch directory a file, the same check-out took",
         "7.5-7.7 s and the first check-in 50.8 s on this machine.",
         "A re-check-in tells each unchanged file from its rfile read whole before it takes the rfile's",
         "lock, and syncs the appends of the edited files together; a first check-in writes each new",
         "rfile as an unnamed file linked into place (one directory entry made per file, not three).",
         "Both look for the replica directory once per repository directory and read each working",
         "file once.", ""]
def is_before(cmd):  # a revput other than this build's (--many-before)
    return "revput" in cmd and ours_bin not in cmd
has_before = False
for name in ("many-first", "many-edit"):
    try:
        with open(os.path.join(results, name + ".json")) as f:
            has_before = has_before or any(is_before(r["command"]) for r in json.load(f)["results"])
    except OSError:
        pass
if has_before:
    lines += ["\"before\" is the revput of the build before these changes, timed in the same `hyperfine` calls",
              "(`bash bench/peers.sh --many-only --many-before DIR`).", "",
              "| work | vorn s | before s | peers s | vorn / peer | goal |", "|---|---:|---:|---|---:|---|"]
else:
    lines += ["| work | vorn s | peers s | vorn / peer | goal |", "|---|---:|---|---:|---|"]
rows = [("many-out", "check-out of 10,000 files", "RCS `co`", "within 1.5x"),
        ("many-first", "first check-in of 10,000 new files", "RCS `ci -i`", "within 1x"),
        ("many-edit", "re-check-in after editing 100 of 10,000", "`git commit -a`", "within 1.5x")]
for name, work, goal_peer, goal in rows:
    t = load(name)
    if not t:
        continue
    ours = t[0][1]
    old = [m for c, m in t[1:] if is_before(c)]
    others = [(c, m) for c, m in t[1:] if not is_before(c)]
    peers = ", ".join(f"{who(c)} {m:.2f}" for c, m in others)
    ref = [m for c, m in others if who(c) == goal_peer]
    ratio = f"{ours / ref[0]:.2f} ({goal_peer})" if ref else "-"
    if has_before:
        lines.append(f"| {work} | {ours:.2f} | {f'{old[0]:.2f}' if old else '-'} | {peers} | {ratio} | {goal} |")
    else:
        lines.append(f"| {work} | {ours:.2f} | {peers} | {ratio} | {goal} |")
lines.append("")
section = "\n".join(lines)
try:
    old = open(out_file).read()
except OSError:
    old = "# Performance\n"
start = old.find("\n## Many files in one command")
if start >= 0:
    # In its old place.
    end = old.find("\n## ", start + 1)
    page = old[:start + 1] + section + (old[end:] if end >= 0 else "")
else:
    page = old.rstrip("\n") + "\n\n" + section
with open(out_file, "w") as f:
    f.write(page)
PY
}

if [ $many_only = 1 ]; then
  [ $report_only = 1 ] || many_section
  many_page
  log "done"
  exit 0
fi
[ $do_many = 1 ] && [ $report_only = 0 ] && (many_section)

# --- The document ---------------------------------------------------------------
# Whatever the results directory holds: the histories and synthetic sizes
# timed by this run (or by the last one, with --report-only).
histories=()
for f in "$results"/*-list.json; do
  [ -e "$f" ] && histories+=("$(basename "$f" -list.json)")
done
synth=()
for f in $(ls "$results"/synth-*.sizes 2>/dev/null | sort -t- -k2,2n -k3,3n); do
  synth+=("$(basename "$f" .sizes | sed 's/^synth-//')")
done
log "writing $out_file"
machine="$(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //') ($(nproc) cores), $(df -T "$work" | awk 'NR==2{print $2}') file system, load average $(cut -d' ' -f1-3 /proc/loadavg) when the page was written"
python3 - "$results" "$out_file" "$machine" "$(date -u '+%Y-%m-%d %H:%M UTC')" "$work" \
  "${histories[*]:-}" "${synth[*]:-}" "$runs" "$synth_runs" "$bin" "$cssc_dir" <<'PY'
import json, os, re, sys
results, out_file, machine, when, work, hists, synths, runs, synth_runs, bin_dir, cssc_dir = sys.argv[1:12]


def strip_dirs(cmd):
    """The command without the directories of our programs and of CSSC, also
    for figures kept from a run made in another checkout."""
    cmd = cmd.replace(bin_dir + "/", "").replace(cssc_dir + "/", "")
    return re.sub(r"^\S*/(rev\w+|prs|get|cat) ", r"\1 ", cmd)


hists = hists.split() if hists.strip() else []
synths = synths.split() if synths.strip() else []

def load(name):
    with open(os.path.join(results, name + ".json")) as f:
        return {r["command"]: r["median"] for r in json.load(f)["results"]}

def label(cmd):
    cmd = strip_dirs(cmd)
    for word, shown in [("revget -p", "`revget -p`"), ("revget", "`revget` into a file"), ("cat ", "`cat`"),
                        ("co -q -p", "RCS `co -p`"), ("co -q", "RCS `co` into a file"), ("get ", "CSSC `get -p`"),
                        ("git ", "`git show`"), ("xdelta3", "`xdelta3 -d`")]:
        if cmd.startswith(word) or cmd.startswith(word.strip() + " "):
            return shown
    return cmd

def ms(seconds):
    v = seconds * 1000
    return f"{v:.1f}" if v < 100 else f"{v:.0f}"

lines = []
w = lines.append
w("# Performance")
w("")
w(f"Measured {when} on {machine}, by `bash bench/peers.sh` (see the end of")
w("this page to rerun it). Medians of whole-process wall-clock times from")
w(f"one `hyperfine -N` run (no shell) per table row group ({runs} runs after 5 warm-up runs; synthetic histories {synth_runs}),")
w("with the output file removed before each run; the page cache is warm. Each command's")
w("output is checked against the version's text before it is timed. The peers (RCS, GNU CSSC, git,")
w("xdelta3) are run as black boxes on repositories made from the same history, for")
w("comparison only. A ratio is the median divided by the median of `cat` of the same")
w("version into a file, from the same `hyperfine` run.")
w("")
w("`revget` into a file includes everything a check-out does to keep the working file")
w("safe and durable: the text is written to a new file in a private directory beside the working")
w("file, given its times and mode, forced to the disk (`fsync` of the file), renamed over the")
w("working path, and the directory forced too (`fsync` of the directory) before `<OUT>` is printed;")
w("the difference to `revget -p` is mostly those two `fsync` calls, whose cost grows with the size")
w("of the file and with the load on the disk. None of the peers syncs. `revget -p` writes the text")
w("to standard output and touches no file. `xdelta3 -d` decodes one given delta (made with")
w("`-S none` against the oldest version) and selects nothing: the floor to approach.")
w("")

if hists:
    w("## Check-out of one version of a real history")
    w("")
    for h in hists:
        names = open(os.path.join(work, h, "names")).read().split()
        n = len(names)
        checkin = open(os.path.join(work, h, "checkin-seconds")).read().split()
        rows = []
        picks = [1, (n + 1) // 2, n]
        tables = [load(f"{h}-{i}") for i in picks]
        cmds = list(tables[0].keys())
        when = os.path.join(results, h + ".when")
        when = f", measured {open(when).read().strip()}" if os.path.exists(when) else ""
        w(f"### {h}: {n} versions (checked in with `revput` one by one in {float(checkin[1]):.1f} s{when})")
        w("")
        head = "| command | " + " | ".join(f"{names[i-1]} ({'oldest' if i == 1 else 'newest' if i == n else 'middle'}) ms | x cat" for i in picks) + " |"
        w(head)
        w("|---|" + "---:|---:|" * len(picks))
        for c in cmds:
            cells = []
            for t in tables:
                key = next((k for k in t if label(k) == label(c)), None)
                if key is None:
                    cells += ["-", "-"]
                    continue
                cat = next(v for k, v in t.items() if label(k) == "`cat`")
                cells += [ms(t[key]), f"{t[key] / cat:.2f}"]
            w(f"| {label(c)} | " + " | ".join(cells) + " |")
        w("")
    w("## Listing every version of a real history")
    w("")
    w("Medians in ms; the ratio is to `revlist` of the same history.")
    w("")
    listing_labels = {"revlist -l": "`revlist -l`", "revlist": "`revlist`", "rlog": "`rlog`", "prs": "CSSC `prs`", "git": "`git log`"}
    def llabel(cmd):
        cmd = strip_dirs(cmd)
        for k, v in listing_labels.items():
            if cmd.startswith(k):
                return v
        return cmd
    tables = {h: load(f"{h}-list") for h in hists}
    w("| command | " + " | ".join(f"{h} ms | x revlist" for h in hists) + " |")
    w("|---|" + "---:|---:|" * len(hists))
    for c in tables[hists[0]]:
        cells = []
        for h in hists:
            t = tables[h]
            key = next((k for k in t if llabel(k) == llabel(c)), None)
            base = next(v for k, v in t.items() if llabel(k) == "`revlist`")
            cells += [ms(t[key]), f"{t[key] / base:.2f}"] if key else ["-", "-"]
        w(f"| {llabel(c)} | " + " | ".join(cells) + " |")
    w("")

if synths:
    w("## Scaling: synthetic histories")
    w("")
    w("Made by `synth_history` (bench/synth_history.cc): a base text of lines of words, the newest")
    w("version the base with every 40th line rewritten and half as much text again appended (encoded")
    w("against the base as `revput` would), and every version in between the base plus a line of its")
    w("own, each checked in as `revput` appends it (the version with its delta inline, then a LATEST")
    w("alias: two records per version). Check-in is one more `revput` of the newest text plus a line")
    w("onto the whole history (the rfile is put back before each run). Medians in ms; the ratios are")
    w("to `cat` of the newest version into a file.")
    w("")
    w("| base | versions | rfile MB | newest MB | check-in | `cat` newest | `revget` newest | x cat | `revget -p` newest | x cat | `xdelta3 -d` newest | x cat | `revget` oldest (base) | `revlist` | `revlist -l` | measured (UTC) |")
    w("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for s in synths:
        kib, versions, rfile_bytes, newest_bytes, *at = open(os.path.join(results, f"synth-{s}.sizes")).read().split()
        t = load(f"synth-{s}")
        tin = load(f"synth-{s}-in")
        vals = list(t.values())
        cat, get_new, get_p, get_old, rl, rll = vals[:6]
        xd = f"{ms(vals[6])} | {vals[6]/cat:.2f}" if len(vals) > 6 else "- | -"
        w(f"| {int(kib)//1024 if int(kib) >= 1024 else kib} {'MiB' if int(kib) >= 1024 else 'KiB'} | {int(versions):,} | {int(rfile_bytes)/1e6:.1f} | {int(newest_bytes)/1e6:.2f} | "
          f"{ms(list(tin.values())[0])} | {ms(cat)} | {ms(get_new)} | {get_new/cat:.2f} | {ms(get_p)} | {get_p/cat:.2f} | {xd} | {ms(get_old)} | {ms(rl)} | {ms(rll)} | {at[0] if at else '-'} |")
    w("")

w("## Rerunning")
w("")
w("    bash bench/peers.sh                      # everything, about 25 minutes")
w("    bash bench/peers.sh --no-synth           # the real histories only")
w("    bash bench/peers.sh --synth-only --synth \"1024:10000\"")
w("    bash bench/peers.sh --report-only        # this page again from the last figures")
w("    bash bench/peers.sh --keep --no-synth    # the real histories anew, the rest kept")
w("    bash bench/peers.sh --many-only          # only the many-file section, about 8 minutes")
w("")
w("The script installs missing peers with `apt-get` (rcs, cssc, xdelta3, hyperfine) when run as")
w("root, builds the programs with the `bench` preset, reads the histories from `../shared/corpus/`")
w("beside the repository (`--corpus DIR` names another place; without one only the synthetic")
w("histories are timed), keeps its repositories in `build/peers/` (the peers' repositories are")
w("reused by later runs; ours is made anew every time), and rewrites this page (`--out FILE` writes")
w("elsewhere).")
# The sections written by hand (bench/status_bench.sh's figures) are kept.
try:
    old = open(out_file).read()
    kept = old.find("\n## Status of many working files")
    if kept >= 0:
        lines.append(old[kept:].rstrip("\n"))
except OSError:
    pass
with open(out_file, "w") as f:
    f.write("\n".join(lines) + "\n")
PY
[ -e "$results/many-out.json" ] && many_page
log "done"
