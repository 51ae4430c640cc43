#!/bin/sh
# Renders the manual page $2 with groff ($1) as the Windows user's page $3:
# plain text in UTF-8 behind a byte-order mark, so that an editor on Windows
# reads its characters as they are, with Windows line ends.
set -eu
{
  printf '\357\273\277'
  "$1" -ww -man -Tutf8 -P-cbou "$2" | sed 's/$/\r/'
} > "$3.part"
mv "$3.part" "$3"
