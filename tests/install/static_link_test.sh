#!/usr/bin/env bash
# The statically linked programs carry none of the C library's user and
# group lookups: in a static program those need, at run time, the shared
# name-service modules of the very release they were linked with (and the
# linker warns of it at every link).  platform/ids.cc reads the files and
# asks getent instead.  Skipped (77) without nm.
#
#   static_link_test.sh BIN_DIR PROGRAM...
set -uo pipefail
bin=$1
shift
command -v nm >/dev/null || {
  echo "nm not installed: not checked"
  exit 77
}
status=0
for p in "$@"; do
  found=$(nm "$bin/$p" 2>/dev/null |
    awk '$3 ~ /^(getpwuid|getgrgid|getpwnam|getgrnam|getpwent|getgrent)(_r)?$/ { printf " %s", $3 }')
  if [ -n "$found" ]; then
    echo "FAIL: $p links the C library's name lookups:$found"
    status=1
  fi
done
exit $status
