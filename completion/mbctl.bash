# bash completion for mbctl; also provides the key completion that mbport's
# completion uses.

# Completes the metabase key path in the word being completed, $1 (cur, as
# typed, quotes included): lists the parent key with "$2 [$3...] ls PARENT"
# ($2 the mbctl to run, the rest --db STORE or nothing) and fills COMPREPLY
# with the children whose names start with what was typed after the last
# "/". Candidates continue the word in its quoting (bare, '...', "..."), and
# are not followed by a space, so that "/" goes a level deeper.
_mbctl_complete_key() {
  local word=$1 program=$2 REPLY _mbctl_quote _mbctl_break
  shift 2
  _mbctl_dequote "$word"
  local typed=$REPLY quote=$_mbctl_quote text=${word:_mbctl_break}

  # An empty word starts at the root; one without a "/" stays relative, as
  # mbctl takes it.
  local parent=/ head=
  [[ -z $typed ]] && head=/
  if [[ $typed == */* ]]; then
    head=${typed%/*}/
    [[ $head == / ]] || parent=${head%/}
  fi
  local listing
  listing=$("$program" "$@" ls "$parent" 2>/dev/null </dev/null) || return 0

  local name rest quoted leaf=${typed##*/}
  while IFS= read -r name; do
    [[ -n $name && $name == "$leaf"* ]] || continue
    rest=$head$name
    rest=${rest:${#typed}}
    quoted=
    case $quote in
      "'") quoted=${rest//\'/\'\\\'\'} ;;
      '"')
        quoted=${rest//\\/\\\\}
        quoted=${quoted//\"/\\\"}
        quoted=${quoted//\$/\\\$}
        quoted=${quoted//\`/\\\`}
        ;;
      '\') # The typed backslash quotes the first character.
        quoted=${rest:0:1}
        [[ -n ${rest:1} ]] && printf -v rest %q "${rest:1}" && quoted+=$rest
        ;;
      *) [[ -n $rest ]] && printf -v quoted %q "$rest" ;;
    esac
    COMPREPLY+=("$text$quoted")
  done <<<"$listing"
  compopt -o nospace
}

# Removes the shell quoting from $1 without expanding anything (the word is
# only typed, not run). Sets REPLY to the text; _mbctl_quote to the quote
# still open at its end (', ", \ for a trailing backslash, or empty); and
# _mbctl_break to where in $1 the part starts that readline replaces with a
# candidate: after an open quote, else after the last unquoted character of
# COMP_WORDBREAKS (such as ":" and "=", when kept in the word). A leading ~/
# becomes $HOME/. Callers make the three variables local.
_mbctl_dequote() {
  local word=$1 c i opened=0
  REPLY= _mbctl_quote= _mbctl_break=0
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ $_mbctl_quote == "'" ]]; then
      [[ $c == "'" ]] && _mbctl_quote= || REPLY+=$c
    elif [[ $_mbctl_quote == '"' ]]; then
      if [[ $c == '"' ]]; then
        _mbctl_quote=
      elif [[ $c == '\' && ${word:i+1:1} == [\"\\\$\`] ]]; then
        # In double quotes a backslash quotes only these.
        REPLY+=${word:i+1:1}
        ((i += 1))
      else
        REPLY+=$c
      fi
    elif [[ $c == [\'\"] ]]; then
      _mbctl_quote=$c opened=$((i + 1))
    elif [[ $c == '\' ]]; then
      if ((i + 1 < ${#word})); then
        REPLY+=${word:i+1:1}
        ((i += 1))
      else
        _mbctl_quote='\'
      fi
    else
      [[ $COMP_WORDBREAKS == *"$c"* ]] && _mbctl_break=$((i + 1))
      REPLY+=$c
    fi
  done
  [[ $_mbctl_quote == [\'\"] ]] && _mbctl_break=$opened
  [[ $word == '~/'* ]] && REPLY=$HOME${REPLY:1}
  return 0
}

# _filedir for a word that holds characters of COMP_WORDBREAKS (":", "="):
# readline replaces only the part after the last of them, so the candidates
# lose what precedes it.
_mbctl_filedir() {
  _filedir
  local REPLY _mbctl_quote _mbctl_break
  _mbctl_dequote "$cur"
  local lead=${cur:0:_mbctl_break} i
  [[ -n $lead ]] || return 0
  for i in "${!COMPREPLY[@]}"; do
    [[ ${COMPREPLY[i]} == "$lead"* ]] && COMPREPLY[i]=${COMPREPLY[i]#"$lead"}
  done
  return 0
}

_mbctl() {
  local cur prev words cword split REPLY _mbctl_quote _mbctl_break
  # ":" and "@" stay in the word, as "=" does with -s: a key or file name
  # may hold them.
  _init_completion -s -n :@ || return

  local command= db=() args=() i word
  for ((i = 1; i < cword; i++)); do
    word=${words[i]}
    case $word in
      --db | --wait | --attributes | --user-type) # The value is not an argument.
        [[ $word == --db ]] && db=(--db "${words[i + 1]}")
        ((i += 1))
        ;;
      --db=*) db=(--db "${word#--db=}") ;;
      - | [!-]*) # "-" is a file name: standard input.
        if [[ -z $command ]]; then command=$word; else args+=("$word"); fi
        ;;
    esac
  done
  if ((${#db[@]})); then
    _mbctl_dequote "${db[1]}"
    db[1]=$REPLY
  fi

  case $prev in
    --db) _mbctl_filedir; return ;;
    --wait | --attributes | --user-type | --since) return ;;
  esac
  $split && return # --OPTION=VALUE with a value not completed here.

  local global='--db --wait --quiet --help'
  if [[ -z $command ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global -h --version -V" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "add rm ls set get unset tree dump pack plan restore check upgrade key rekey rev watch" \
        -- "$cur"))
    fi
    return
  fi

  local options=
  case $command in
    set) options='--attributes --user-type' ;;
    ls) options=--json ;;
    get | tree | dump) options='--show-secure --json' ;;
    plan) options='--replace --show-secure --json' ;;
    rev) options=--identity ;;
    watch) options='--since --restart-if-rewritten --json' ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options $global" -- "$cur"))
    return
  fi

  # What the argument being completed is: a key, a file, a value type.
  local position=$((${#args[@]} + 1)) kind=
  case $command:$position in
    add:1 | rm:1 | ls:1 | set:1 | get:1 | unset:1 | tree:1 | plan:1 | restore:1 | rekey:1 | watch:1)
      kind=key
      ;;
    plan:2 | restore:2 | dump:1 | pack:1 | pack:2) kind=file ;;
    set:3) kind=type ;;
    key:1) kind=action ;;
  esac
  case $kind in
    key)
      local program
      _mbctl_dequote "${words[0]}"
      program=$REPLY
      _mbctl_complete_key "$cur" "$program" "${db[@]}"
      ;;
    file) _mbctl_filedir ;;
    type)
      COMPREPLY=($(compgen -W "dword string expandsz multisz binary" -- "$cur"))
      ;;
    action) COMPREPLY=($(compgen -W "list new" -- "$cur")) ;;
  esac
} && complete -F _mbctl mbctl
