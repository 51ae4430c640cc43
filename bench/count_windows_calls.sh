#!/bin/sh
# Counts the Windows calls that zapsub.exe itself makes on a repair of a
# 4 KiB text with one 0x1A and of a 64 MiB text with one in about every
# 1,000 bytes, by function, from wine's relay trace: the calls whose return
# address lies in the tool's own image (mingw-w64 puts it at 0x140000000).
# The C runtime's helpers (memcpy, malloc...) and the calls that the
# process answers itself are counted apart.
#   count_windows_calls.sh ZAPSUB_EXE SCRATCH_FOLDER   (WINEPREFIX set, a session running)
set -eu
if [ $# -ne 2 ] || [ -z "${WINEPREFIX:-}" ]; then
  echo "usage: WINEPREFIX=PREFIX $0 ZAPSUB_EXE SCRATCH_FOLDER" >&2
  exit 2
fi
tool=$1
mkdir -p "$2"
cd "$2"
line=$(printf 'The quick brown fox jumps over the lazy dog, and the text goes on %.0s' 1 2 3 4 5 6 7 8 9 10 11 12 13 14)
one_mark=$(printf '%s\032\n' "$line" | head -c 1000)

# Calls that the process answers itself, without the system: text
# conversion, paths, security descriptors in memory, and the locks and
# conditions, which call the system only to sleep.
in_process='MultiByteToWideChar|WideCharToMultiByte|GetFullPathNameW|IsDBCSLeadByteEx|GetACP|CompareStringOrdinal|GetLastError|SetLastError|LocalFree|GetAce|EqualSid|GetSecurityDescriptorControl|GetSecurityDescriptorDacl|ConvertStringSecurityDescriptorToSecurityDescriptorW|GetProcAddress|GetModuleHandleW|RtlInitializeCriticalSection|RtlAddVectoredExceptionHandler|SetUnhandledExceptionFilter|RtlAcquireSRWLockExclusive|RtlReleaseSRWLockExclusive|RtlWakeConditionVariable|RtlWakeAllConditionVariable|QueryPerformanceCounter|QueryPerformanceFrequency'

count() {
  rm -f '!ZAPSUB.TMP'
  size=$(wc -c <"$1" | tr -d ' ')
  WINEDEBUG=+relay wine "$tool" "$1" 0 </dev/null >/dev/null 2>relay.log || true
  grep ':Call ' relay.log | grep ' ret=14' | sed 's/.*:Call \([A-Za-z0-9_]*\)\.\([A-Za-z0-9_]*\)(.*/\1 \2/' >calls.txt
  echo "== $1 ($size bytes)"
  awk -v in_process="^($in_process)\$" '
       tolower($1) == "msvcrt" { runtime += 1; next }
       $2 ~ in_process { own += 1; next }
       { system_calls += 1; by[$1 "." $2] += 1 }
       END {
         for (name in by) printf "%7d %s\n", by[name], name | "sort -rn"
         close("sort -rn")
         printf "%7d calls that reach the system; %d more that the process answers itself; %d of the C runtime\n", system_calls, own, runtime
       }' calls.txt
}

{ head -c 2000 /dev/zero | tr '\0' a; printf '\032'; head -c 2095 /dev/zero | tr '\0' a; } >SMALL.TXT
count SMALL.TXT
yes "$one_mark" | tr -d '\n' | head -c 67108864 >LARGE.TXT
count LARGE.TXT
rm -f SMALL.TXT LARGE.TXT relay.log calls.txt '!ZAPSUB.TMP'
