# bash completion for mbport: -e or -i, then a key, then a file.
_mbport() {
  local cur prev words cword
  _init_completion || return
  case $cword in
    1) COMPREPLY=($(compgen -W "-e -i" -- "$cur")) ;;
    3) _filedir ;;
  esac
} && complete -F _mbport mbport
