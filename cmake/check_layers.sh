#!/bin/sh
# The folders of the tool lean one way only: each product file includes
# headers of its own folder and of the folders below it, never of one
# above. Lowest first; console and tempfile stand side by side.
# Gives a line for each include that points up, and fails when there is one.
cd "$(dirname "$0")/.." || exit 2
rank() {
  case $1 in
    fs) echo 0 ;; process) echo 1 ;; console | tempfile) echo 2 ;;
    report) echo 3 ;; repair) echo 4 ;; run) echo 5 ;; *) echo "" ;;
  esac
}
status=0
for file in fs/* process/* console/* tempfile/* report/* repair/* run/*; do
  case $file in *_test.cpp | *.in | *.rc) continue ;; esac
  [ -f "$file" ] || continue
  from=$(rank "${file%%/*}")
  for header in $(sed -n 's/^#include "\([a-z_]*\)\/[^"]*".*/\1/p' "$file"); do
    to=$(rank "$header")
    [ -n "$to" ] || continue
    if [ "$to" -gt "$from" ] || { [ "$to" = "$from" ] && [ "$header" != "${file%%/*}" ]; }; then
      echo "$file includes a header of $header/, a folder above or beside it"
      status=1
    fi
  done
done
exit $status
