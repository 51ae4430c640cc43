#!/bin/sh
# Starts or ends the wine session that the Windows tests share, or runs one
# program under wine in a session of its own:
#   wine-session.sh start|stop PREFIX
#   wine-session.sh alone PREFIX PROGRAM [ARGUMENT...]
#   wine-session.sh with PREFIX COMMAND [ARGUMENT...]
# "with" runs a command of this system, which starts Windows programs of its
# own (the benchmark), in a session of its own.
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
    # A session that a stopped run left behind is ended first.
    wineserver -k </dev/null >>"$log" 2>&1 || true
    wineserver -w </dev/null >>"$log" 2>&1
    wineserver -p </dev/null >>"$log" 2>&1
    wineboot -i </dev/null >>"$log" 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  alone)
    shift 2
    "$0" start "$WINEPREFIX"
    status=0
    wine "$@" || status=$?
    "$0" stop "$WINEPREFIX"
    exit $status
    ;;
  with)
    shift 2
    "$0" start "$WINEPREFIX"
    status=0
    "$@" || status=$?
    "$0" stop "$WINEPREFIX"
    exit $status
    ;;
  *)
    echo "usage: wine-session.sh start|stop PREFIX | alone|with PREFIX PROGRAM [ARGUMENT...]" >&2
    exit 2
    ;;
esac
