#!/usr/bin/env bash
# Each program's usage line is written three times: in the program (its
# --help begins with "Usage: LINE"), in README.md's Usage block, and as the
# man page's SYNOPSIS.  This checks that the three agree, for every program
# built and every program the README names.  The man page's SYNOPSIS is
# read as the words it prints: font requests (.B, .I, .RB, .IR, ...) and
# font escapes dropped, "\-" read as "-"; a SYNOPSIS may hold several forms
# (separated by .br or by a new ".B PROGRAM" line), one of which must be the
# usage line.
#
#   usage_lines_test.sh SOURCE_DIR BIN_DIR PROGRAM...
set -uo pipefail
source_dir=$1 bin_dir=$2
shift 2
programs=("$@")
readme=$source_dir/README.md

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# The README's Usage block: the indented lines after "## Usage" up to the
# first line that is neither indented nor empty.
readme_usage() {
  awk '/^## Usage/ { on = 1; next }
       on && /^[^ ]/ { exit }
       on && /^    [^ ]/ { sub(/^    /, ""); print }' "$readme"
}

# The forms of a man page's SYNOPSIS as plain text, one a line.
synopsis_forms() {
  awk '
    # The arguments of a request line, quotes honoured, into args[1..n].
    function split_args(text,    n, i, c, word, quoted, inword) {
      n = 0; word = ""; quoted = 0; inword = 0
      for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == "\"") { quoted = !quoted; inword = 1; continue }
        if (c == " " && !quoted) {
          if (inword) { args[++n] = word; word = ""; inword = 0 }
          continue
        }
        word = word c; inword = 1
      }
      if (inword) args[++n] = word
      return n
    }
    function flush() {
      if (form != "") print form
      form = ""
    }
    function add(text) { form = form == "" ? text : form " " text }
    /^\.SH/ { if (on) exit; if ($0 ~ /SYNOPSIS/) on = 1; next }
    !on { next }
    /^\.(br|PP|LP|P|sp)([ \t]|$)/ { flush(); next }
    /^\.[A-Z][A-Z]?([ \t]|$)/ {
      request = substr($1, 2)
      rest = $0; sub(/^\.[A-Z][A-Z]?[ \t]*/, "", rest)
      n = split_args(rest)
      if (request == "B" || request == "I" || request == "R" || request == "SM") {
        text = ""
        for (i = 1; i <= n; i++) text = text (i > 1 ? " " : "") args[i]
      } else if (request ~ /^(BR|RB|IR|RI|BI|IB)$/) {
        text = ""
        for (i = 1; i <= n; i++) text = text args[i]
      } else {
        next
      }
      # A new form begins with the program name in bold.
      if (request == "B" && form != "" && text == program) flush()
      add(text)
      next
    }
    /^\./ { next }
    { add($0) }
    END { flush() }
  ' program="$1" "$2" | sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' -e 's/  */ /g' -e 's/^ //' -e 's/ $//'
}

readme_usage >"$scratch/readme"
[ -s "$scratch/readme" ] || fail "README.md has no Usage block"

for p in "${programs[@]}"; do
  (cd "$scratch" && "$bin_dir/$p" --help) >"$scratch/help" 2>/dev/null
  help_status=$?
  help=$(head -n 1 "$scratch/help")
  [ "$help_status" = 0 ] || fail "$p --help exits with $help_status"
  case $help in
    "Usage: $p"*) help=${help#Usage: } ;;
    *) fail "$p --help does not begin with \"Usage: $p\": $help"; continue ;;
  esac

  readme_line=$(grep -E "^$p( |\$)" "$scratch/readme")
  if [ -z "$readme_line" ]; then
    fail "README.md's Usage block has no line for $p"
  elif [ "$readme_line" != "$help" ]; then
    fail "$p: README.md's usage line differs from --help:"$'\n'"  README: $readme_line"$'\n'"  --help: $help"
  fi

  page=$source_dir/docs/$p.1
  if [ ! -f "$page" ]; then
    fail "$p has no man page docs/$p.1"
    continue
  fi
  synopsis_forms "$p" "$page" >"$scratch/forms"
  if ! grep -qxF -- "$help" "$scratch/forms"; then
    fail "$p: no form of the SYNOPSIS of docs/$p.1 is the usage line of --help:"$'\n'"  --help:   $help"$'\n'"$(sed 's/^/  man page: /' "$scratch/forms")"
  fi
done

# Every program the README shows is one of those built.
while read -r name _; do
  found=0
  for p in "${programs[@]}"; do [ "$p" = "$name" ] && found=1; done
  [ $found = 1 ] || fail "README.md's Usage block shows $name, which is not built"
done <"$scratch/readme"

exit $status
