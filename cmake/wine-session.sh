#!/bin/sh
# Starts or ends the wine session that the Windows tests share:
#   wine-session.sh start|stop PREFIX
# One wineboot makes the prefix; one persistent wineserver then serves every
# run, so that no run pays for starting one. Wine's background processes
# keep whatever output they inherit open long after a run has ended, so
# theirs goes to a log in the prefix, never to the caller's pipes.
set -e
export WINEPREFIX="$2" WINEDEBUG=-all
case "$1" in
  start)
    mkdir -p "$WINEPREFIX"
    log="$WINEPREFIX/session.log"
    wineserver -p </dev/null >>"$log" 2>&1
    wineboot -i </dev/null >>"$log" 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-session.sh start|stop PREFIX" >&2
    exit 2
    ;;
esac
