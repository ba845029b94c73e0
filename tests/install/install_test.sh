#!/usr/bin/env bash
# Installs the build into a scratch prefix with cmake --install and checks
# the result: every program with its man page and bash completion, the pages
# rfile(5) and vorn(7), the copyright and changelog, the installed programs
# at work on the example repository, and version names completed through the
# installed revlist.
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR PROGRAM...
set -euo pipefail
cmake=$1 build=$2 source=$3
shift 3
programs=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || {
  cat "$scratch/install.log" >&2
  fail "cmake --install"
}

want=("share/man/man5/rfile.5.gz" "share/man/man7/vorn.7.gz" "share/doc/vorn/copyright"
      "share/doc/vorn/changelog.gz")
for p in "${programs[@]}"; do
  want+=("bin/$p" "share/man/man1/$p.1.gz" "share/bash-completion/completions/$p")
done
for f in "${want[@]}"; do
  [ -s "$prefix/$f" ] || fail "$f not installed"
done
for p in "${programs[@]}"; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p not executable"
  out=$("$prefix/bin/$p" --version)
  [ "$out" = "$p (vorn) 1.0.0" ] || fail "$p --version: $out"
done
# Compressed as gzip -9n makes them: no name and no time in the header (a
# time makes the bytes differ from build to build), and the text intact.
for f in "${want[@]}"; do
  case $f in
    *.gz)
      header=$(od -An -tx1 -N10 "$prefix/$f" | tr -d ' \n')
      [ "${header:0:6}" = 1f8b08 ] || fail "$f is no gzip file"
      [ "${header:6:10}" = 0000000000 ] || fail "$f carries a name or a time: $header"
      [ "${header:16:2}" = 02 ] || fail "$f not compressed with -9: $header"
      gzip -t "$prefix/$f" || fail "$f does not decompress"
      ;;
  esac
done
[ "$(zcat "$prefix/share/doc/vorn/changelog.gz" | head -n 1)" = "vorn (1.0.0) unstable; urgency=medium" ] ||
  fail "changelog does not start with this version"
# Nothing else: no libraries, headers or test programs.
extra=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${want[@]}" | sort))
[ -z "$extra" ] || fail "unexpected files installed: $extra"

# The installed programs on a copy of the example repository.
work=$scratch/work
mkdir -p "$work"
cp -R "$source/examples/project/." "$work/"
cd "$work"
out=$("$prefix/bin/revget" -v 1.2 notes.txt)
[ "$out" = "<OUT> notes.txt(1.2)" ] || fail "revget: $out"
out=$("$prefix/bin/revlist" -v LATEST notes.txt)
[ "$out" = $'\n./VORN/notes.txt:\n./VORN/notes.txt/LATEST\t->1.3' ] || fail "revlist: $out"
status=0
out=$("$prefix/bin/revdiff" -v 1.2 notes.txt) || status=$?
[ "$status" = 0 ] && [ -z "$out" ] || fail "revdiff against the checked-out 1.2: status $status, $out"
status=0
out=$("$prefix/bin/revdiff" -v 1.2 -v 1.3 notes.txt) || status=$?
[ "$status" = 1 ] || fail "revdiff 1.2 1.3: status $status"
[ "$(head -n 2 <<<"$out")" = $'--- notes.txt\t1.2\n+++ notes.txt\t1.3' ] || fail "revdiff labels: $out"
# revstatus: 1.2 is checked out, so unchanged as 1.2; edited, changed since
# LATEST; and it writes nothing.
status=0
out=$("$prefix/bin/revstatus" notes.txt) || status=$?
[ "$status" = 0 ] && [ "$out" = "<UNCHANGED> notes.txt(1.2)" ] || fail "revstatus: status $status, $out"
echo "an edit" >>notes.txt
before=$(ls -l --time-style=full-iso VORN)
status=0
out=$("$prefix/bin/revstatus" -s) || status=$?
[ "$status" = 1 ] && [ "$out" = "M notes.txt" ] || fail "revstatus -s: status $status, $out"
[ "$(ls -l --time-style=full-iso VORN)" = "$before" ] || fail "revstatus changed VORN"

# Completion, as bash-completion would load it: options, and version names
# read with the installed revlist for the file on the line (or ./VORN).
complete_words() {  # CWORD WORD...
  local cword=$1
  shift
  bash -c '
    source "$1"; shift
    COMP_CWORD=$1; shift
    COMP_WORDS=("$@")
    _vorn_complete "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' complete "$prefix/share/bash-completion/completions/revget" "$cword" "$@"
}
export PATH="$prefix/bin:$PATH"
got=$(complete_words 2 revget -v "" notes.txt | sort | tr '\n' ' ')
[ "$got" = "1.1 1.2 1.3 BASE LATEST " ] || fail "revget -v completion: $got"
got=$(complete_words 2 revdiff -v 1. | sort | tr '\n' ' ')
[ "$got" = "1.1 1.2 1.3 " ] || fail "revdiff -v completion from ./VORN: $got"
got=$(complete_words 1 revlist -l)
[ "$got" = "-l" ] || fail "revlist option completion: $got"
for p in "${programs[@]}"; do
  got=$(complete_words 1 "$p" --h)
  [ "$got" = "--help" ] || fail "$p option completion: $got"
done
# The options come from each program's --help.
got=$(complete_words 1 revget - | tr '\n' ' ')
for o in -n -p -D -v --help; do
  [[ " $got" == *" $o "* ]] || fail "revget options lack $o: $got"
done
got=$(complete_words 2 revget -f notes)
[ "$got" = "notes.txt" ] || fail "revget -f takes a file: $got"
got=$(complete_words 2 revmark -e "")
[ -z "$got" ] || fail "revmark -e takes a date, nothing to complete: $got"
# A version name with ':' comes split at it (COMP_WORDBREAKS holds ':'): the
# name is completed whole and offered from after its last ':'.  A file name
# with a blank, typed quoted or with a backslash, is unquoted before it is
# matched or handed to revlist.
echo one >"my notes"
"$prefix/bin/revput" -v 2.0:1 "my notes" >/dev/null
echo two >>"my notes"
"$prefix/bin/revput" -v 2.0:2 "my notes" >/dev/null
got=$(complete_words 5 revget 'my\ notes' -v 2.0 : "" | sort | tr '\n' ' ')
[ "$got" = "1 2 " ] || fail "revget -v completion after a ':': $got"
got=$(complete_words 3 revget "'my notes'" -v 2.0: | sort | tr '\n' ' ')
[ "$got" = "1 2 " ] || fail "revget -v completion of a word ending in ':': $got"
got=$(complete_words 2 revdiff -v "" '"my notes"' | sort | tr '\n' ' ')
[ "$got" = "2.0:1 2.0:2 BASE LATEST " ] || fail "revdiff -v completion for a quoted file name: $got"
got=$(complete_words 1 revstatus 'my\ n')
[ "$got" = "my notes" ] || fail "file name with a blank: $got"
got=$(complete_words 1 revstatus "'my no")
[ "$got" = "my notes" ] || fail "quoted file name with a blank: $got"
got=$(complete_words 2 revput -v "")
[ -z "$got" ] || fail "revput -v names a new version, nothing to complete: $got"
echo "install test passed: ${#want[@]} files"
