# bash completion for mbport: -e or -i, then a metabase key, then a file.
_mbport() {
  local cur prev words cword
  _init_completion -n :=@ || return
  # Keys and files are completed with mbctl's helpers; bash-completion loads
  # mbctl's completion only when mbctl itself is first completed.
  declare -F _mbctl_complete_key >/dev/null || __load_completion mbctl ||
    return
  case $cword in
    1) COMPREPLY=($(compgen -W "-e -i" -- "$cur")) ;;
    2) _mbctl_complete_key "$cur" mbctl ;;
    3) _mbctl_filedir ;;
  esac
} && complete -F _mbport mbport
