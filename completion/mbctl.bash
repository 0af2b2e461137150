# bash completion for mbctl
_mbctl() {
  local cur prev words cword
  _init_completion || return
  local commands="add rm ls set get unset tree dump plan restore"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --db) ((i++)) ;;
      -*) ;;
      *) command=${words[i]}; break ;;
    esac
  done
  if [[ $prev == --db ]]; then
    _filedir
    return
  fi
  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --db --version --help" -- "$cur"))
    return
  fi
  case $command in
    set)
      COMPREPLY=($(compgen -W "dword string expandsz multisz binary --attributes --user-type" -- "$cur")) ;;
    get | tree) COMPREPLY=($(compgen -W "--show-secure" -- "$cur")) ;;
    dump) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--show-secure" -- "$cur")) || _filedir ;;
    plan) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--replace --show-secure" -- "$cur")) || _filedir ;;
    restore) _filedir ;;
  esac
} && complete -F _mbctl mbctl
