# bash completion for the vorn programs (revget, revlist, revput, revmark,
# revdiff, revcheck).  One script serves them all; it is installed under each
# program's name so that bash-completion loads it for whichever comes first.
#
# Options complete from each program's option list; the argument of an
# option that selects a version (-v) completes from the version names that
# revlist shows for the files named on the line (or for every rfile in
# ./VORN when none is named yet); -D completes directories, -r and -f files.

# Options of each program, and which of them take an argument.
_vorn_options() {
  case $1 in
    revget) echo "-n -p -b -D -d -f -o -r -v --help" ;;
    revlist) echo "-c -i -l -m -u -o -v --help" ;;
    revput) echo "-D -o -r -v --help" ;;
    revmark) echo "-u -f -e -p -v --help" ;;
    revdiff) echo "-D -o -r -v -u -c -q -w -b -B -i --normal --help" ;;
    revcheck) echo "--help" ;;
    *) echo "--help" ;;
  esac
}

_vorn_takes_argument() {
  case $1:$2 in
    revget:-[Ddfrov] | revlist:-[ov] | revput:-[Dorv] | revmark:-[epv] | revdiff:-[Dorv])
      return 0 ;;
  esac
  return 1
}

# The version names (no markers) of the rfiles of the given working files,
# read with revlist; -r and -D of the line are honoured.
_vorn_version_names() {
  local prog=$1 rfile=$2 dir=$3
  shift 3
  local -a targets=()
  local f
  if [[ -n $rfile ]]; then
    targets=("$rfile")
  else
    for f in "$@"; do
      if [[ -n $dir ]]; then targets+=("$dir/${f##*/}"); else targets+=("$f"); fi
    done
  fi
  if ((${#targets[@]} == 0)); then
    for f in VORN/*; do [[ -f $f ]] && targets+=("$f"); done
  fi
  ((${#targets[@]} == 0)) && return
  local lister=revlist
  [[ $prog == */* && -x ${prog%/*}/revlist ]] && lister=${prog%/*}/revlist
  # revlist prints an empty line and "path:" before each rfile's records,
  # which read "path/name" (an alias adds a tab and its target).
  local line heading="" name after_blank=0
  echo LATEST
  echo BASE
  while IFS= read -r line; do
    if [[ -z $line ]]; then after_blank=1; continue; fi
    if ((after_blank)); then
      after_blank=0
      heading=${line%:}
      continue
    fi
    [[ -n $heading && $line == "$heading/"* ]] || continue
    name=${line#"$heading/"}
    name=${name%%$'\t'*}
    [[ -z $name || $name == *'<'* || $name == LATEST || $name == BASE ]] && continue
    echo "$name"
  done < <("$lister" -- "${targets[@]}" 2>/dev/null)
}

_vorn_complete() {
  local prog=$1 cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local base=${prog##*/}
  COMPREPLY=()

  # What the line says so far: -r, -D and the file operands.
  local rfile="" dir="" i w skip=0 ended=0
  local -a files=()
  for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    if ((skip)); then skip=0; continue; fi
    ((i == COMP_CWORD)) && continue
    w=${COMP_WORDS[i]}
    if ((!ended)) && [[ $w == -- ]]; then ended=1; continue; fi
    if ((!ended)) && [[ $w == -?* ]]; then
      local opt=${w:0:2}
      if _vorn_takes_argument "$base" "$opt"; then
        local value=${w:2}
        if [[ -z $value ]]; then
          skip=1
          ((i + 1 < ${#COMP_WORDS[@]})) && value=${COMP_WORDS[i + 1]}
        fi
        [[ $opt == -r ]] && rfile=$value
        [[ $opt == -D ]] && dir=$value
      fi
      continue
    fi
    files+=("$w")
  done
  # revmark's first operand is the marker's text, not a file.
  [[ $base == revmark && ${#files[@]} -gt 0 ]] && files=("${files[@]:1}")

  # The argument of an option, given in the next word.
  if [[ $prev == -? ]] && _vorn_takes_argument "$base" "$prev"; then
    case $prev in
      -v)
        # revput's -v names a new version: nothing to offer.
        [[ $base == revput ]] && return
        local IFS=$'\n'
        COMPREPLY=($(compgen -W "$(_vorn_version_names "$prog" "$rfile" "$dir" "${files[@]}")" -- "$cur"))
        ;;
      -D)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
      -r | -f)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
    return
  fi

  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_vorn_options "$base")" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _vorn_complete revget revlist revput revmark revdiff revcheck
