#!/usr/bin/env bash
# The main job on the bundled example repository: list the versions of
# examples/project/notes.txt and check two of them out into a scratch copy
# (the example in the source tree is left as it is).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${VORN_BIN:-$here/../build/release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -R "$here/project/." "$work/"
cd "$work"

echo "\$ revlist -l notes.txt"
"$bin/revlist" -l notes.txt
echo
echo "\$ revget -v BASE notes.txt"
"$bin/revget" -v BASE notes.txt
head -n 3 notes.txt
echo
echo "\$ revget -v '<May 1 2026 00:00]' notes.txt   # the newest before May"
"$bin/revget" -v '<May 1 2026 00:00]' notes.txt
echo
echo "\$ revlist -v 1.3-1 notes.txt                 # one before 1.3"
"$bin/revlist" -v 1.3-1 notes.txt
echo
echo "\$ revget notes.txt        # the newest version"
"$bin/revget" notes.txt
cat notes.txt
echo
echo "\$ revlist -L notes.txt     # the history: newest first, who and why"
"$bin/revlist" -L notes.txt
echo
echo "\$ revdiff -v 1.1 -v 1.2 notes.txt   # what changed from 1.1 to 1.2"
# Status 1 says that the versions differ.
"$bin/revdiff" -v 1.1 -v 1.2 notes.txt || [ $? -eq 1 ]
