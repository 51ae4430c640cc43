#!/bin/sh
# Renders the manual page $2 with groff ($1) and its tables as the Windows
# user's page $3, lines of at most 78 columns on one continuous page:
# plain text in UTF-8 behind a byte-order mark, so that an editor on Windows
# reads its characters as they are, with Windows line ends.
set -eu
{
  printf '\357\273\277'
  "$1" -t -ww -man -rcR=1 -Tutf8 -P-cbou "$2" | sed 's/$/\r/'
} > "$3.part"
mv "$3.part" "$3"
