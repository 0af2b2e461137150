#!/usr/bin/env bash
# Completes partial mbctl and mbport command lines in a real interactive
# bash with bash-completion loaded: types each line into the shell under a
# private tmux server, presses Tab (or Tab Tab to list), and compares the
# line bash completed, and the candidates it listed, with what is wanted.
# Usage: check_completion.sh SOURCE_DIR BUILD_DIR (BUILD_DIR holds mbctl and
# mbport). Exit 77: tmux or bash-completion is missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
bash_completion=/usr/share/bash-completion/bash_completion

command -v tmux >/dev/null || { echo "skipped: tmux is not installed"; exit 77; }
[[ -r $bash_completion ]] ||
  { echo "skipped: bash-completion is not installed"; exit 77; }

unset TMUX # The test may itself run inside tmux.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-completion-XXXXXX")
# A tmux server of its own, named (not placed) to suit any length of TMPDIR;
# killing it leaves its socket behind.
tmux_() { tmux -L "${scratch##*/}" "$@"; }
socket=
cleanup() {
  tmux_ kill-server 2>/dev/null || true
  [[ -z $socket ]] || rm -f "$socket"
  rm -rf "$scratch"
}
trap cleanup EXIT

# The store every shell uses, another named with --db, and files to complete.
export METABASE_DB=$scratch/store.db
other_store="$scratch/other store.db"
for key in /Web/Site1/Root/images /Web/Site2 "/Web/Other Key/Inner" \
           '/Web/$HOME;(x)' /Web/Port:80 /Web/me@host /Mail; do
  "$build_dir/mbctl" add "$key"
done
"$build_dir/mbctl" --db "$other_store" add /Elsewhere
mkdir "$scratch/files" "$scratch/home"
touch "$scratch/files/export.dat" "$scratch/files/log:1.txt"
printf '%s\n' 'set completion-query-items 1000' 'set page-completions off' \
  'set bell-style none' >"$scratch/inputrc"

# "sourced" loads both completion files from the source tree; "installed"
# finds them as bash-completion finds installed ones, by command name, when
# a command is first completed.
mkdir -p "$scratch/user/completions"
ln -s "$source_dir/completion/mbctl.bash" "$scratch/user/completions/mbctl"
ln -s "$source_dir/completion/mbport.bash" "$scratch/user/completions/mbport"
for shell in sourced installed; do
  {
    echo "PS1='\$ '; unset PROMPT_COMMAND HISTFILE"
    echo "BASH_COMPLETION_USER_DIR=$(printf %q "$scratch/user")"
    echo ". $bash_completion"
    if [[ $shell == sourced ]]; then
      printf '. %q\n' "$source_dir/completion/mbctl.bash" \
        "$source_dir/completion/mbport.bash"
    fi
    printf 'cd %q\n' "$scratch/files"
  } >"$scratch/$shell.rc"
done

start_shell() { # NAME: a tmux window running an interactive bash
  local command
  printf -v command '%q ' env -i HOME="$scratch/home" TERM=screen \
    LANG=C.UTF-8 PATH="$build_dir:/usr/bin:/bin" METABASE_DB="$METABASE_DB" \
    INPUTRC="$scratch/inputrc" bash --noprofile --rcfile "$scratch/$1.rc" -i
  if tmux_ has-session 2>/dev/null; then
    tmux_ new-window -d -n "$1" "$command"
  else
    tmux_ -f /dev/null new-session -d -s completion -n "$1" -x 200 -y 50 \
      "$command"
  fi
}
start_shell sourced
socket=$(tmux_ display-message -p '#{socket_path}')
start_shell installed

pane=
capture() { pane=$(tmux_ capture-pane -pJ -t "completion:$1"); }
# Polls until the pane of shell $1 matches the pattern $2; a slow machine
# may take seconds to start bash or to run mbctl.
wait_for() {
  local deadline=$((SECONDS + 60))
  while capture "$1"; [[ $pane != $2 ]]; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# Typed after the Tabs: once it shows, bash has finished completing.
marker='#END'
failed=0
# check SHELL KEYS TYPED LINE LISTED: in SHELL, types TYPED and then KEYS
# (Tab or TabTab); the line must read LINE afterwards (trailing space
# included) and the candidates listed, sorted and separated by a space,
# must be LISTED ("" when nothing is listed).
check() {
  local shell=$1 keys=$2 typed=$3 want_line=$4 want_listed=$5
  tmux_ send-keys -t "completion:$shell" C-u C-l
  if ! wait_for "$shell" '$ '; then
    printf 'shell %s is not at an empty prompt:\n%s\n' "$shell" "$pane"
    exit 1
  fi
  tmux_ send-keys -t "completion:$shell" -l "$typed"
  tmux_ send-keys -t "completion:$shell" Tab
  [[ $keys == TabTab ]] && tmux_ send-keys -t "completion:$shell" Tab
  tmux_ send-keys -t "completion:$shell" -l "$marker"
  local line= listed= ok=1
  if wait_for "$shell" "*$marker"; then
    local -a lines
    mapfile -t lines <<<"$pane"
    line=${lines[-1]#'$ '}
    line=${line%"$marker"}
    # readline lists in columns at least two spaces apart.
    listed=$(printf '%s\n' "${lines[@]:1:${#lines[@]}-1}" | sed '$d' |
      sed -E 's/ {2,}/\n/g' | sed '/^$/d' | LC_ALL=C sort | paste -sd ' ')
    [[ $line == "$want_line" && $listed == "$want_listed" ]] || ok=0
  else
    ok=0
  fi
  if ((!ok)); then
    failed=1
    printf 'FAIL in the %s shell: typed [%s] then %s\n' "$shell" "$typed" "$keys"
    printf '  line   [%s], wanted [%s]\n' "$line" "$want_line"
    printf '  listed [%s], wanted [%s]\n' "$listed" "$want_listed"
    printf '  screen:\n%s\n' "$pane"
  fi
}

commands='add check dump get key ls pack plan rekey restore rev rm set tree unset upgrade watch'
other=$(printf %q "$other_store")
# Each row: shell | keys | typed | line | listed (see check). The last three
# are shell words, expanded here: $commands, $other (the other store's path,
# quoted as typed).
while IFS='|' read -r shell keys typed line listed; do
  [[ -n $shell && $shell != '#'* ]] || continue
  shell=${shell// /} keys=${keys// /}
  eval "typed=$typed line=$line listed=$listed"
  check "$shell" "$keys" "$typed" "$line" "$listed"
done <<'TABLE'
# Command names and global options, before the command or after it.
sourced  |TabTab|'mbctl '                          |'mbctl '                            |"$commands"
sourced  |Tab   |'mbctl res'                       |'mbctl restore '                    |''
sourced  |TabTab|'mbctl re'                        |'mbctl re'                          |'rekey restore rev'
sourced  |TabTab|'mbctl key '                      |'mbctl key '                        |'list new'
sourced  |Tab   |'mbctl key n'                     |'mbctl key new '                    |''
sourced  |TabTab|'mbctl --quiet '                  |'mbctl --quiet '                    |"$commands"
sourced  |TabTab|'mbctl -'                         |'mbctl -'                           |'--db --help --quiet --version --wait -V -h'

# Keys through the store, level by level; a missing key offers nothing.
sourced  |Tab   |'mbctl ls '                       |'mbctl ls /'                        |''
sourced  |TabTab|'mbctl ls /'                      |'mbctl ls /'                        |'/Mail /Web'
sourced  |Tab   |'mbctl ls /W'                     |'mbctl ls /Web'                     |''
sourced  |TabTab|'mbctl ls /Web/'                  |'mbctl ls /Web/'                    |'/Web/Other\ Key /Web/Port:80 /Web/Site1 /Web/Site2 /Web/\$HOME\;\(x\) /Web/me@host'
sourced  |Tab   |'mbctl rm /Web/S'                 |'mbctl rm /Web/Site'                |''
sourced  |TabTab|'mbctl rm /Web/Site'              |'mbctl rm /Web/Site'                |'/Web/Site1 /Web/Site2'
sourced  |Tab   |'mbctl add /Web/Site1/R'          |'mbctl add /Web/Site1/Root'         |''
sourced  |Tab   |'mbctl tree /Web/Site1/Root/'     |'mbctl tree /Web/Site1/Root/images' |''
sourced  |Tab   |'mbctl rekey /W'                  |'mbctl rekey /Web'                  |''
sourced  |TabTab|'mbctl ls /Nowhere/'              |'mbctl ls /Nowhere/'                |''

# Names with spaces and shell specials, in each quoting; and behind
# "command", whose completion hands mbctl's the whole word, not readline's
# part of it.
sourced  |Tab   |'mbctl get /Web/O'                |'mbctl get /Web/Other\ Key'         |''
sourced  |Tab   |'mbctl ls /Web/Other\ Key/'       |'mbctl ls /Web/Other\ Key/Inner'    |''
sourced  |Tab   |"mbctl ls '/Web/Other K"          |"mbctl ls '/Web/Other Key'"         |''
sourced  |Tab   |"mbctl ls '/Web/Other Key'/"      |"mbctl ls '/Web/Other Key'/Inner"   |''
sourced  |Tab   |'mbctl ls "/Web/\$'               |'mbctl ls "/Web/\$HOME;(x)"'        |''
sourced  |Tab   |'mbctl ls /Web/\$'                |'mbctl ls /Web/\$HOME\;\(x\)'       |''
sourced  |Tab   |'mbctl ls /Web/Port:'             |'mbctl ls /Web/Port:80'             |''
sourced  |Tab   |'mbctl ls /Web/me@'               |'mbctl ls /Web/me@host'             |''
sourced  |Tab   |'mbctl ls /Web/Other\'            |'mbctl ls /Web/Other\ Key'         |''
sourced  |Tab   |"command mbctl ls '/Web/Other K"  |"command mbctl ls '/Web/Other Key'" |''

# --db names the store wherever it is given; without it /Elsewhere is not
# found. Its value is a file.
sourced  |Tab   |"mbctl ls --db $other /E"         |"mbctl ls --db $other /Elsewhere"   |''
sourced  |Tab   |"mbctl --db $other ls /E"         |"mbctl --db $other ls /Elsewhere"   |''
sourced  |Tab   |"mbctl ls --db=$other /E"         |"mbctl ls --db=$other /Elsewhere"   |''
sourced  |Tab   |'mbctl ls /E'                     |'mbctl ls /E'                       |''
sourced  |Tab   |'mbctl --db ex'                   |'mbctl --db export.dat '            |''
# --wait's value is a number, neither a command nor a file.
sourced  |Tab   |'mbctl --wait 500 ls /W'          |'mbctl --wait 500 ls /Web'          |''
sourced  |TabTab|'mbctl --wait '                   |'mbctl --wait '                     |''

# plan and restore: a key, then a file; dump: a file ("-" is one).
sourced  |TabTab|'mbctl plan /'                    |'mbctl plan /'                      |'/Mail /Web'
sourced  |Tab   |'mbctl plan /Web/Site1/R'         |'mbctl plan /Web/Site1/Root'        |''
sourced  |TabTab|'mbctl plan /Mail '               |'mbctl plan /Mail '                 |'export.dat log:1.txt'
sourced  |Tab   |'mbctl plan --replace /Mail e'    |'mbctl plan --replace /Mail export.dat ' |''
sourced  |Tab   |'mbctl plan /Mail --quiet e'      |'mbctl plan /Mail --quiet export.dat ' |''
sourced  |TabTab|'mbctl plan /Mail export.dat --'  |'mbctl plan /Mail export.dat --'    |'--db --help --json --quiet --replace --show-secure --wait'
sourced  |Tab   |'mbctl restore /M'                |'mbctl restore /Mail'               |''
sourced  |Tab   |'mbctl restore /Mail e'           |'mbctl restore /Mail export.dat '   |''
sourced  |TabTab|'mbctl dump '                     |'mbctl dump '                       |'export.dat log:1.txt'
sourced  |Tab   |'mbctl dump log:'                 |'mbctl dump log:1.txt '             |''
sourced  |TabTab|'mbctl dump - '                   |'mbctl dump - '                     |''
sourced  |Tab   |'mbctl dump - --s'                |'mbctl dump - --show-secure '       |''
sourced  |Tab   |'mbctl dump - --j'                |'mbctl dump - --json '              |''

# watch: a key, then its options; --since takes a revision, not a file.
sourced  |Tab   |'mbctl wa'                        |'mbctl watch '                      |''
sourced  |TabTab|'mbctl watch /'                   |'mbctl watch /'                     |'/Mail /Web'
sourced  |TabTab|'mbctl watch /Web --'             |'mbctl watch /Web --'               |'--db --help --json --quiet --restart-if-rewritten --since --wait'
sourced  |TabTab|'mbctl watch /Web --since '       |'mbctl watch /Web --since '         |''

# pack: a JSON file, then the port file to write; --json for ls, get, tree.
sourced  |Tab   |'mbctl pa'                        |'mbctl pack '                       |''
sourced  |TabTab|'mbctl pack '                     |'mbctl pack '                       |'export.dat log:1.txt'
sourced  |Tab   |'mbctl pack - e'                  |'mbctl pack - export.dat '          |''
sourced  |Tab   |'mbctl pack log:1.txt e'          |'mbctl pack log:1.txt export.dat '  |''
sourced  |TabTab|'mbctl pack - export.dat --'      |'mbctl pack - export.dat --'        |'--db --help --quiet --wait'
sourced  |Tab   |'mbctl ls /Web --j'               |'mbctl ls /Web --json '             |''
sourced  |TabTab|'mbctl tree /Web --'              |'mbctl tree /Web --'                |'--db --help --json --quiet --show-secure --wait'

# set: a key, an ID, and a type only then; the other commands' IDs.
sourced  |TabTab|'mbctl set /'                     |'mbctl set /'                       |'/Mail /Web'
sourced  |TabTab|'mbctl set /Mail '                |'mbctl set /Mail '                  |''
sourced  |TabTab|'mbctl set /Mail 1 '              |'mbctl set /Mail 1 '                |'binary dword expandsz multisz string'
sourced  |Tab   |'mbctl set /Mail --attributes 7 1 m' |'mbctl set /Mail --attributes 7 1 multisz ' |''
sourced  |TabTab|'mbctl set /Mail 1 dword '        |'mbctl set /Mail 1 dword '          |''
sourced  |Tab   |'mbctl set /Mail 1 dword 5 --u'   |'mbctl set /Mail 1 dword 5 --user-type ' |''
sourced  |TabTab|'mbctl get /Mail '                |'mbctl get /Mail '                  |''
sourced  |Tab   |'mbctl get /Mail 1 --s'           |'mbctl get /Mail 1 --show-secure '  |''
sourced  |TabTab|'mbctl unset /Mail '              |'mbctl unset /Mail '                |''

# mbport: -e or -i, a key, a file, nothing more.
sourced  |TabTab|'mbport -'                        |'mbport -'                          |'-e -i'
sourced  |Tab   |'mbport -e /Web/Site1/'           |'mbport -e /Web/Site1/Root'         |''
sourced  |Tab   |'mbport -i /Web/O'                |'mbport -i /Web/Other\ Key'         |''
sourced  |Tab   |'mbport -e /Mail e'               |'mbport -e /Mail export.dat '       |''
sourced  |TabTab|'mbport -e /Mail export.dat '     |'mbport -e /Mail export.dat '       |''

# Loaded as installed, mbport's completion loads mbctl's for its keys.
installed|TabTab|'mbport -e /Web/Site'             |'mbport -e /Web/Site'               |'/Web/Site1 /Web/Site2'
installed|Tab   |'mbctl ls /M'                     |'mbctl ls /Mail'                    |''
TABLE

if ((failed)); then
  exit 1
fi
echo "completion ok"
