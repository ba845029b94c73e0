# bash completion for the vorn programs (revget, revlist, revput, revmark,
# revdiff, revcheck).  One script serves them all; it is installed under each
# program's name so that bash-completion loads it for whichever comes first.
#
# Options complete from each program's --help; the argument of an
# option that selects a version (-v) completes from the version names that
# revlist shows for the files named on the line (or for every rfile in
# ./VORN when none is named yet); -D completes directories, -r and -f files.

# The options of a program as its --help lists them ("  -D VORN_dir  text"),
# one a line, with a trailing '=' when the option takes an argument; read
# once per program and shell.  Without a usable --help, a list known when
# this script was written stands in.
declare -gA _vorn_option_cache 2>/dev/null || true

_vorn_load_options() {
  local prog=$1 base=${1##*/}
  [[ -n ${_vorn_option_cache[$prog]+set} ]] && return
  local line list=""
  local re='^  (-[A-Za-z]|--[a-z][a-z-]*)( [^ ]+)?  '
  while IFS= read -r line; do
    if [[ $line =~ $re ]]; then
      list+=${BASH_REMATCH[1]}
      [[ -n ${BASH_REMATCH[2]} ]] && list+="="
      list+=$'\n'
    fi
  done < <("$prog" --help 2>/dev/null)
  if [[ -z $list ]]; then
    case $base in
      revget) list=$'-n\n-p\n-b\n-D=\n-d=\n-f=\n-o=\n-r=\n-v=\n--help\n' ;;
      revlist) list=$'-c\n-i\n-l\n-m\n-u\n-o=\n-v=\n--help\n' ;;
      revput) list=$'-D=\n-r=\n-o=\n-v=\n--help\n' ;;
      revmark) list=$'-u\n-f\n-D=\n-r=\n-e=\n-p=\n-v=\n--help\n' ;;
      revdiff) list=$'-D=\n-r=\n-o=\n-v=\n--help\n' ;;
      *) list=$'--help\n' ;;
    esac
  fi
  _vorn_option_cache[$prog]=$list
}

# The options to offer: the program's own, and for revdiff the diff options
# used most.
_vorn_options() {
  _vorn_load_options "$1"
  local o
  while IFS= read -r o; do [[ -n $o ]] && printf '%s\n' "${o%=}"; done <<<"${_vorn_option_cache[$1]}"
  [[ ${1##*/} != revdiff ]] || printf '%s\n' -u -c -q -w -b -B -i --normal
}

_vorn_takes_argument() {
  _vorn_load_options "$1"
  [[ $'\n'${_vorn_option_cache[$1]} == *$'\n'"$2="$'\n'* ]]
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
    printf '%s\n' "$name"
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
      if _vorn_takes_argument "$prog" "$opt"; then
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
  if [[ $prev == -? ]] && _vorn_takes_argument "$prog" "$prev"; then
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
    COMPREPLY=($(compgen -W "$(_vorn_options "$prog")" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  local IFS=$'\n'
  COMPREPLY=($(compgen -f -- "$cur"))
}

complete -F _vorn_complete revget revlist revput revmark revdiff revcheck
