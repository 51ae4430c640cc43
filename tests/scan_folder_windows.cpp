// Test helper for the Windows build: behaves as a virus scanner or an
// indexer does, opening each file that is made, renamed into or changed in
// a folder, to read it, for a while, letting others only read it meanwhile.
//   zapsub_scan_folder FOLDER MARKER HOLD_MS
// Creates MARKER once it watches FOLDER, and stops once MARKER goes (or
// after a guard time); each open is held HOLD_MS milliseconds on a thread
// of its own, so that holds of several files overlap.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

DWORD hold_ms = 0;

DWORD WINAPI hold_file(void* name) {
  std::wstring* path = static_cast<std::wstring*>(name);
  HANDLE held = CreateFileW(path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  delete path;
  if (held == INVALID_HANDLE_VALUE) return 0;
  Sleep(hold_ms);
  CloseHandle(held);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  hold_ms = static_cast<DWORD>(std::atol(argv[3]));
  int length = MultiByteToWideChar(CP_ACP, 0, argv[1], -1, nullptr, 0);
  std::wstring folder(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, argv[1], -1, folder.data(), length);
  folder.resize(folder.size() - 1);
  HANDLE watched = CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                               nullptr);
  if (watched == INVALID_HANDLE_VALUE) return 1;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  alignas(DWORD) unsigned char changes[16384];
  const DWORD kWhat = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                      FILE_NOTIFY_CHANGE_SIZE;
  auto watch = [&] {
    ResetEvent(overlapped.hEvent);
    return ReadDirectoryChangesW(watched, changes, sizeof changes, FALSE, kWhat, nullptr,
                                 &overlapped, nullptr) != 0;
  };
  if (!watch()) return 1;
  HANDLE marker = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(marker);
  for (int waited = 0; waited < 60000 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES;) {
    if (WaitForSingleObject(overlapped.hEvent, 10) != WAIT_OBJECT_0) {
      waited += 10;
      continue;
    }
    DWORD got = 0;
    if (!GetOverlappedResult(watched, &overlapped, &got, FALSE)) return 1;
    for (DWORD at = 0; got > 0;) {
      auto* change = reinterpret_cast<FILE_NOTIFY_INFORMATION*>(changes + at);
      if (change->Action == FILE_ACTION_ADDED || change->Action == FILE_ACTION_MODIFIED ||
          change->Action == FILE_ACTION_RENAMED_NEW_NAME) {
        auto* path = new std::wstring(folder + L"\\" +
                                      std::wstring(change->FileName,
                                                   change->FileNameLength / sizeof(wchar_t)));
        HANDLE thread = CreateThread(nullptr, 0, hold_file, path, 0, nullptr);
        if (thread != nullptr) CloseHandle(thread);
      }
      if (change->NextEntryOffset == 0) break;
      at += change->NextEntryOffset;
    }
    if (!watch()) return 1;
  }
  // The holds still going end with the process.
  Sleep(hold_ms);
  return 0;
}
