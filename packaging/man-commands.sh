#!/bin/sh
# Writes a help2man include file with the help of each updater-cli command, so
# that the man page documents every command's options, not only the overview.
# Usage: man-commands.sh UPDATER-CLI OUT
set -eu
cli=$1
out=$2
here=$(dirname "$0")
{
  echo '[COMMANDS]'
  # No hyphens added inside names of options, fields and files, and no
  # spaces stretched between them: ragged right.
  echo '.nh'
  echo '.ad l'
  for command in flash station check verify pack ports doctor log; do
    echo ".SS $command"
    "$cli" "$command" --help | perl "$here/help-to-roff.pl"
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
