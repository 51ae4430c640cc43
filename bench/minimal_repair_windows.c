// The least that a durable repair must do on Windows, as the yardstick for
// zapsub.exe: read the file in 128 KiB ReadFile calls, drop its 0x1A bytes
// in a plain loop, write what is left to a temporary with WriteFile, flush
// it with FlushFileBuffers, rename it over the file, and leave a small
// report through a temporary and a rename. No checks beyond the calls' own
// results, no backup, no attributes.
//   minimal_repair_windows NAME   (a file in the current folder)
#include <windows.h>

#include <stdio.h>

static int write_all(HANDLE file, const char* bytes, DWORD size) {
  while (size > 0) {
    DWORD put = 0;
    if (!WriteFile(file, bytes, size, &put, NULL) || put == 0) return -1;
    bytes += put;
    size -= put;
  }
  return 0;
}

static HANDLE create_for_writing(const wchar_t* name) {
  return CreateFileW(name, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  static char buffer[128 << 10];
  HANDLE in = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, NULL);
  HANDLE out = create_for_writing(L".minimal.tmp");
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 1;
  long long kept_total = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, NULL)) return 1;
    if (got == 0) break;
    DWORD kept = 0;
    for (DWORD i = 0; i < got; ++i) {
      if (buffer[i] != 0x1A) buffer[kept++] = buffer[i];
    }
    if (write_all(out, buffer, kept) != 0) return 1;
    kept_total += kept;
  }
  CloseHandle(in);
  if (!FlushFileBuffers(out) || !CloseHandle(out)) return 1;
  if (!MoveFileExW(L".minimal.tmp", argv[1], MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 1;
  }

  char report[64];
  int length = snprintf(report, sizeof report, "repaired %lld\n", kept_total);
  HANDLE result = create_for_writing(L".report.tmp");
  if (result == INVALID_HANDLE_VALUE || write_all(result, report, (DWORD)length) != 0 ||
      !CloseHandle(result)) {
    return 1;
  }
  return MoveFileExW(L".report.tmp", L"REPORT.TMP", MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
