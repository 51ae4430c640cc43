// Test helper for the Windows build: holds a file open as an editor may,
// without letting others delete or rename it, until a marker file goes.
//   zapsub_hold_open FILE MARKER
// Creates MARKER once FILE is open; gives up after a guard time.
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE marker = CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(marker);
  for (int waited = 0; waited < 20000 && GetFileAttributesA(argv[2]) != INVALID_FILE_ATTRIBUTES;
       waited += 10) {
    Sleep(10);
  }
  CloseHandle(held);
  return 0;
}
