#!/bin/sh
# Every console text that the manual's DIAGNOSTICS lists is one that some
# test expects of the build: the fixed words of each listed text (the bold
# ones, between the italic names of files and numbers) must stand in a
# test's source. Listed texts are each entry's heading (a font macro line
# after .TP or .TQ) and the texts of the entries' bodies that are a line of
# their own ("whoops", "whoa", "syntax:" and the "CALL" error: lines).
# Gives a line for each text that no test shows, and fails when there is one.
# With a file name, checks that manual instead of docs/zapsub.1.in; with
# --self-check, checks that the check fails on the manual with one more
# diagnostic that no test shows.
cd "$(dirname "$0")/.." || exit 2
if [ "${1:-}" = --self-check ]; then
  page=$(mktemp)
  trap 'rm -f "$page"' EXIT
  { cat docs/zapsub.1.in
    printf '.SH DIAGNOSTICS\n.TP\n.BI "whoops ... " file " is shown by no test"\n'; } > "$page"
  if out=$(sh "$0" "$page"); then
    echo "the check passed a manual with a diagnostic that no test shows"
    exit 1
  fi
  echo "$out"
  echo "$out" | grep -q 'is shown by no test' && exit 0
  echo "the check failed, but did not name the diagnostic that no test shows"
  exit 1
fi
manual=${1:-docs/zapsub.1.in}

# The tests' sources as one text: adjacent string literals joined, so that
# a text split over lines reads whole, and \" and \\ read as " and \.
tests=$(mktemp)
trap 'rm -f "$tests"' EXIT
cat tests/*.cpp ./*/*_test.cpp | sed -z 's/"[[:space:]]*"//g; s/\\"/"/g; s/\\\\/\\/g' > "$tests"

# Each listed text's fixed words, one text a line, its words set off by tabs.
fixed_words() {
  awk '
    /^\.SH / { inside = ($0 == ".SH DIAGNOSTICS"); next }
    !inside { next }
    /^\.(TP|TQ)$/ { heading = 1; entries = 1; next }
    !entries { next }
    {
      is_heading = heading; heading = 0
      if ($0 !~ /^\.(B|BI|IB|BR|RB|I|IR|RI) /) next
      if (!is_heading && $0 !~ /whoops|whoa|error:|syntax:/) next
      if (!is_heading && $0 !~ /^\.(B|BI|IB) /) next
      macro = substr($1, 2); rest = substr($0, length($1) + 2)
      # The arguments: quoted ones whole, others split at spaces; .B takes
      # the rest of the line as one text.
      n = 0
      if (macro == "B") { gsub(/"/, "", rest); args[++n] = rest }
      else while (rest != "") {
        sub(/^ +/, "", rest)
        if (rest == "") break
        if (substr(rest, 1, 1) == "\"") {
          end = index(substr(rest, 2), "\"")
          if (end == 0) end = length(rest)
          args[++n] = substr(rest, 2, end - 1); rest = substr(rest, end + 2)
        } else {
          end = index(rest, " ")
          if (end == 0) end = length(rest) + 1
          args[++n] = substr(rest, 1, end - 1); rest = substr(rest, end + 1)
        }
      }
      # Italic arguments are names and numbers; the others are fixed.
      first_italic = (substr(macro, 1, 1) == "I")
      line = ""
      for (i = 1; i <= n; i++) {
        italic = (macro == "B") ? 0 : ((i % 2 == 1) == first_italic)
        if (macro == "I") italic = 1
        if (italic) continue
        text = args[i]
        gsub(/\\\(dq/, "\"", text); gsub(/\\-/, "-", text); gsub(/\\&/, "", text)
        gsub(/\\ /, " ", text); gsub(/\\e/, "\\", text)
        sub(/^ +/, "", text); sub(/ +$/, "", text)
        if (text != "") line = line "\t" text
      }
      if (line != "") print substr(line, 2)
    }
  ' "$manual"
}

status=0
listed=0
tab=$(printf '\t')
while IFS= read -r words; do
  listed=$((listed + 1))
  missing=""
  old_ifs=$IFS
  IFS=$tab
  for word in $words; do
    grep -qF -- "$word" "$tests" || missing="$missing [$word]"
  done
  IFS=$old_ifs
  if [ -n "$missing" ]; then
    echo "no test shows the diagnostic \"$(echo "$words" | tr '\t' ' ')\":$missing"
    status=1
  fi
done <<EOF
$(fixed_words)
EOF
if [ "$listed" -lt 20 ]; then
  echo "found only $listed diagnostics in $manual: its DIAGNOSTICS section is not read as it should be"
  status=1
fi
exit $status
