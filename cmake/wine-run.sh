#!/bin/sh
# Runs a Windows program under wine, quietly, in the prefix that WINEPREFIX
# names; never in the user's own ~/.wine.
if [ -z "$WINEPREFIX" ]; then
  echo "wine-run.sh: set WINEPREFIX to the build's wine prefix" >&2
  exit 125
fi
export WINEDEBUG=-all
exec wine "$@"
