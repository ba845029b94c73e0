# bash completion for the vorn programs (revget, revlist, revput, revmark,
# revdiff, revcheck, revstatus, revimport).  One script serves them all; it is installed under each
# program's name so that bash-completion loads it for whichever comes first.
#
# Options complete from each program's --help; the argument of an
# option that selects a version (-v) completes from the version names that
# revlist shows for the files named on the line (or for every rfile in
# ./VORN when none is named yet); -D completes directories, -r and -f files.
# Words are taken whole across ':' (revput's own version names read
# 01.04.27:1) and unquoted (file names with blanks) before they are used.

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
      revput) list=$'-D=\n-r=\n-o=\n-v=\n-m=\n-F=\n--help\n' ;;
      revmark) list=$'-u\n-f\n-D=\n-r=\n-e=\n-p=\n-v=\n--help\n' ;;
      revdiff) list=$'-D=\n-r=\n-o=\n-v=\n--help\n' ;;
      revstatus) list=$'-s\n-D=\n-r=\n-o=\n--help\n--version\n' ;;
      revimport) list=$'-D=\n-r=\n-s\n-R=\n-G=\n-p=\n--help\n--version\n' ;;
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

# The word as the shell will pass it: quotes and backslashes taken away
# ('my file', "my file", my\ file all give my file).  A quote left open
# (the word being typed) counts as closed.
_vorn_dequote() {
  local w=$1 out="" c q=""
  local -i i
  for ((i = 0; i < ${#w}; i++)); do
    c=${w:i:1}
    if [[ $q == "'" ]]; then
      if [[ $c == "'" ]]; then q=""; else out+=$c; fi
    elif [[ $c == "\\" ]] && ((i + 1 < ${#w})); then
      ((i++))
      out+=${w:i:1}
    elif [[ -n $q ]]; then
      if [[ $c == '"' ]]; then q=""; else out+=$c; fi
    elif [[ $c == "'" || $c == '"' ]]; then
      q=$c
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

# The words of the line with ':' not splitting them, into _vorn_words and
# _vorn_cword: through bash-completion's _get_comp_words_by_ref when it is
# loaded, else by joining COMP_WORDS again around the ':' pieces that the
# default COMP_WORDBREAKS makes of a word (01.04.27 : 1).
_vorn_split_words() {
  if declare -F _get_comp_words_by_ref >/dev/null && [[ -n ${COMP_LINE-} ]]; then
    local cur prev words cword
    _get_comp_words_by_ref -n : cur prev words cword
    _vorn_words=("${words[@]}")
    _vorn_cword=$cword
    return
  fi
  _vorn_words=()
  _vorn_cword=0
  local -i i join=0
  local w
  for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
    w=${COMP_WORDS[i]}
    if ((i > 0)) && [[ $w =~ ^:+$ ]] || ((join)); then
      local -i last=$((${#_vorn_words[@]} - 1))
      _vorn_words[last]+=$w
      [[ $w =~ ^:+$ ]] && join=1 || join=0
    else
      _vorn_words+=("$w")
      join=0
    fi
    ((i == COMP_CWORD)) && _vorn_cword=$((${#_vorn_words[@]} - 1))
  done
}

# Takes away from each reply what the line shows before the last ':' of
# the word: readline replaces only the part after it.
_vorn_ltrim_colon() {
  local cur=$1
  if declare -F __ltrim_colon_completions >/dev/null; then
    __ltrim_colon_completions "$cur"
    return
  fi
  [[ $cur == *:* && $COMP_WORDBREAKS == *:* ]] || return
  local prefix=${cur%"${cur##*:}"}
  local -i i
  for ((i = 0; i < ${#COMPREPLY[@]}; i++)); do COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}; done
}

_vorn_complete() {
  local prog=$1
  local -a _vorn_words
  local -i _vorn_cword
  _vorn_split_words
  local -a COMP_WORDS=("${_vorn_words[@]}")
  local COMP_CWORD=$_vorn_cword
  local cur prev=""
  cur=$(_vorn_dequote "${COMP_WORDS[COMP_CWORD]}")
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local base=${prog##*/}
  COMPREPLY=()

  # What the line says so far: -r, -D and the file operands.
  local rfile="" dir="" i w skip=0 ended=0
  local -a files=()
  for ((i = 1; i < ${#COMP_WORDS[@]}; i++)); do
    if ((skip)); then skip=0; continue; fi
    ((i == COMP_CWORD)) && continue
    w=$(_vorn_dequote "${COMP_WORDS[i]}")
    if ((!ended)) && [[ $w == -- ]]; then ended=1; continue; fi
    if ((!ended)) && [[ $w == -?* ]]; then
      local opt=${w:0:2}
      if _vorn_takes_argument "$prog" "$opt"; then
        local value=${w:2}
        if [[ -z $value ]]; then
          skip=1
          ((i + 1 < ${#COMP_WORDS[@]})) && value=$(_vorn_dequote "${COMP_WORDS[i + 1]}")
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
        _vorn_ltrim_colon "$cur"
        ;;
      -D | -G)
        # revimport's -G: a directory of the git repository.
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
        ;;
      -r | -f | -F | -R)
        # revput's -F: the file that holds the message (or - for standard
        # input); its -m is free text, with nothing to offer.
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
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
  _vorn_ltrim_colon "$cur"
}

complete -F _vorn_complete revget revlist revput revmark revdiff revcheck revstatus revimport
