#!/bin/sh
# Writes a help2man include file with the help of each updater-cli command, so
# that the man page documents every command's options, not only the overview.
# Usage: man-commands.sh UPDATER-CLI OUT
set -eu
cli=$1
out=$2
{
  echo '[COMMANDS]'
  for command in flash check pack ports; do
    echo ".SS $command"
    echo '.nf'
    # roff: a backslash is written \e, a minus sign \-, and a line must not
    # begin with . or '
    "$cli" "$command" --help |
      sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo '.fi'
  done
} >"$out.tmp"
mv "$out.tmp" "$out"
