#!/usr/bin/env bash
# Every man page in docs/ formats without a warning from groff -ww and reads
# with man -l without a word on standard error (the CI install check reads
# the installed pages the same way).  Skipped (77) without groff or man.
#
#   man_pages_test.sh SOURCE_DIR
set -uo pipefail
docs=$1/docs
command -v groff >/dev/null && command -v man >/dev/null || {
  echo "groff or man not installed: man pages not checked"
  exit 77
}
status=0
for page in "$docs"/*.[1-8]; do
  warnings=$(groff -ww -z -man "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAIL: groff -ww on ${page##*/}: $warnings"
    status=1
  fi
  err=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
  if [ -n "$err" ]; then
    echo "FAIL: man -l ${page##*/}: $err"
    status=1
  fi
done
exit $status
