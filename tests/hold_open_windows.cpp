// Test helper for the Windows build: holds a file open as an editor, a
// virus scanner or a logger may, until a marker file goes.
//   zapsub_hold_open FILE MARKER [ACCESS SHARING]
// ACCESS is r, w or rw; SHARING the letters of what others may do meanwhile:
// r (read), w (write), d (delete or rename), or - for nothing. By default
// the file is read, and others may read and write it. ACCESS m maps a view
// of the file for reading and closes both handles, as a program does that
// keeps only the view: the system then holds the file for the view alone.
// Creates MARKER once FILE is open, holding this process's number; gives
// up after a guard time.
#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) return 2;
  const char* access_letters = argc == 5 ? argv[3] : "r";
  const char* sharing_letters = argc == 5 ? argv[4] : "rw";
  DWORD access = 0;
  if (std::strchr(access_letters, 'r') != nullptr) access |= GENERIC_READ;
  if (std::strchr(access_letters, 'w') != nullptr) access |= GENERIC_WRITE;
  DWORD sharing = 0;
  if (std::strchr(sharing_letters, 'r') != nullptr) sharing |= FILE_SHARE_READ;
  if (std::strchr(sharing_letters, 'w') != nullptr) sharing |= FILE_SHARE_WRITE;
  if (std::strchr(sharing_letters, 'd') != nullptr) sharing |= FILE_SHARE_DELETE;
  bool map = std::strchr(access_letters, 'm') != nullptr;
  if (map) access = GENERIC_READ;
  HANDLE held = CreateFileA(argv[1], access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  const void* view = nullptr;
  if (map) {
    HANDLE mapping = CreateFileMappingA(held, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return 1;
    view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    CloseHandle(mapping);
    CloseHandle(held);
    held = INVALID_HANDLE_VALUE;
    if (view == nullptr) return 1;
  }
  // Written whole before the marker takes its name, so that a test that
  // sees the name reads the number.
  std::string written_marker = std::string(argv[2]) + ".new";
  HANDLE marker =
      CreateFileA(written_marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 1;
  std::string number = std::to_string(GetCurrentProcessId());
  DWORD wrote = 0;
  WriteFile(marker, number.data(), static_cast<DWORD>(number.size()), &wrote, nullptr);
  CloseHandle(marker);
  if (!MoveFileA(written_marker.c_str(), argv[2])) return 1;
  for (int waited = 0; waited < 20000 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES;
       waited += 10) {
    Sleep(10);
  }
  if (view != nullptr) UnmapViewOfFile(view);
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  return 0;
}
