#!/usr/bin/env zsh
# Prints what zsh's completion offers for a command line, one match a line,
# sorted: zsh -f zsh-complete.zsh FOLDER 'updater-cli flash x.upd --port '
# FOLDER holds the completion function (_updater-cli). The line is typed into
# an interactive zsh on a pseudo-terminal followed by a Tab; every match that
# reaches compadd is written to a file, read here when the completion is done.
emulate -L zsh
zmodload zsh/zpty || exit 2
local dir=${1:a} line=$2 work
work=$(mktemp -d) || exit 2
# The inner shell searches the function folder first, then where this one does.
local -a quoted=(${(q)dir} ${(q)fpath})
cat >$work/setup.zsh <<SETUP
fpath=($quoted)
autoload -Uz compinit
compinit -u -D
compadd() {
  if (( \${@[(I)-[OAD]]} )); then builtin compadd "\$@"; return; fi
  local -a found
  builtin compadd -O found "\$@"
  (( \$#found )) && print -rl -- "\${found[@]}" >>$work/matches
  builtin compadd "\$@"
}
_completion_done() { print >$work/done }
comppostfuncs=(_completion_done)
bindkey '^I' complete-word
print >$work/ready
SETUP
zpty z zsh -f -i || exit 2
zpty -w z "source $work/setup.zsh"
local i
for i in {1..300}; do [[ -e $work/ready ]] && break; sleep 0.1; done
zpty -w -n z "$line"$'\t'
for i in {1..300}; do [[ -e $work/done ]] && break; sleep 0.1; done
zpty -d z
local rc=0
if [[ -e $work/done ]]; then
  [[ -e $work/matches ]] && sort -u $work/matches
else
  print -u2 "no completion for: $line"
  rc=1
fi
rm -rf $work
exit $rc
