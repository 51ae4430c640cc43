#!/bin/sh
# Reads a rendered manual page as its user would, and fails with a line for
# each fault: check_page.sh linux PAGE (the page as man shows it, 80
# columns wide) or check_page.sh windows ZAPSUB.TXT (the Windows user's
# page as the zip holds it).
#  - No line is wider than 80 columns, and no word is hyphenated.
#  - Each record name that the tool gives the editor, and the words "exit
#    status", stand whole on one line wherever the page has them, and each
#    record name is on the page.
#  - The Windows page begins with a UTF-8 byte-order mark and ends each line
#    with CR LF, and holds nothing of Linux alone; the Linux page holds
#    nothing of Windows alone.
export LC_ALL=C.UTF-8
platform=$1
case $2 in /*) page=$2 ;; *) page=$PWD/$2 ;; esac
cd "$(dirname "$0")/.." || exit 2
status=0
fail() { echo "$page: $*"; status=1; }

text=$(mktemp)
trap 'rm -f "$text"' EXIT
if [ "$platform" = windows ]; then
  [ "$(head -c 3 "$page" | od -An -tx1 | tr -d ' \n')" = efbbbf ] || fail "no UTF-8 byte-order mark"
  lines=$(wc -l < "$page")
  [ "$(grep -c "$(printf '\r')\$" "$page")" = "$lines" ] || fail "a line does not end with CR LF"
  tail -c +4 "$page" | tr -d '\r' > "$text"
else
  cat "$page" > "$text"
fi

widest=$(wc -L < "$text")
[ "$widest" -le 80 ] || fail "a line is $widest columns wide"
grep -n '‐' "$text" | sed 's/^/hyphenated: /' | while IFS= read -r line; do echo "$page: $line"; done
grep -q '‐' "$text" && status=1

# The record names, as the run writes them.
names=$(grep -ohE '\{"[^"]+", -1, -1\}|"[^"]+ :\("' run/*.cpp report/*.cpp |
        sed 's/^{//; s/, -1, -1}$//; s/^"//; s/"$//' | sort -u)
[ "$(echo "$names" | wc -l)" -ge 10 ] || fail "the record names were not found in run/ and report/"
flat=$(tr -s ' \n' '  ' < "$text")
old_ifs=$IFS
IFS='
'
for phrase in $names "exit status"; do
  # Spaces in a line may be widened to fill it.
  whole=$(tr -s ' ' < "$text" | grep -oF -- "$phrase" | wc -l)
  anywhere=$(printf '%s' "$flat" | grep -oF -- "$phrase" | wc -l)
  [ "$anywhere" -gt 0 ] || fail "\"$phrase\" is not on the page"
  [ "$whole" = "$anywhere" ] || fail "\"$phrase\" is broken over two lines"
done
IFS=$old_ifs

if [ "$platform" = windows ]; then
  foreign='lease|SIGKILL|signal|XFS|btrfs|ext4|truncate|owner and group|kill -9|root|sticky|/usr|share/doc|v1\.0/|man page|POSIX|Linux'
else
  foreign='zapsub\.exe|cmd\.exe|ERRORLEVEL|ZAPSUB\.TXT|8\.3|ANSI|Ctrl-Break|Task Manager|chkdsk|[A-Z]:\\'
fi
grep -nE -- "$foreign" "$text" | while IFS= read -r line; do
  echo "$page: not for $platform: $line"
done
grep -qE -- "$foreign" "$text" && status=1
exit $status
