// Test helper for the Windows build: prints what Windows keeps with a file,
// as a program there sees it, one fact a line:
//   short NAME      its 8.3 name (its long one where it has none)
//   attributes HEX  read-only 1, hidden 2, system 4, archive 20, ...
//   created TICKS   its creation time, in 100-nanosecond ticks
//   owner SID       its owner, in the SDDL notation
//   access SDDL     its access control list, "P" marking one protected
//                   from what its folder hands down
//   zapsub_file_facts FILE [ATTRIBUTES]
// With ATTRIBUTES (hexadecimal), gives the file those attributes first.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>

namespace {

void print_security(HANDLE file) {
  SECURITY_INFORMATION which = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return;
  }
  LPSTR owner = nullptr;
  LPSTR access = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION, &owner, nullptr)) {
    std::printf("owner %s\n", owner + 2);  // past "O:"
  }
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &access, nullptr)) {
    std::printf("access %s\n", access + 2);  // past "D:"
  }
  LocalFree(owner);
  LocalFree(access);
  LocalFree(descriptor);
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" alone
  // The wide command line: the file's name may be one that the ANSI code
  // page cannot spell.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || (argc != 2 && argc != 3)) return 2;
  if (argc == 3 && !SetFileAttributesW(argv[1], std::wcstoul(argv[2], nullptr, 16))) return 1;
  wchar_t short_path[MAX_PATH * 4];
  DWORD length = GetShortPathNameW(argv[1], short_path, MAX_PATH * 4);
  if (length == 0 || length >= MAX_PATH * 4) return 1;
  const wchar_t* short_name = short_path;
  for (const wchar_t* at = short_path; *at != L'\0'; ++at) {
    if (*at == L'\\') short_name = at + 1;
  }
  char short_bytes[MAX_PATH * 4];
  if (WideCharToMultiByte(CP_ACP, 0, short_name, -1, short_bytes, sizeof short_bytes, nullptr,
                          nullptr) == 0) {
    return 1;
  }
  std::printf("short %s\n", short_bytes);
  HANDLE file = CreateFileW(argv[1], FILE_READ_ATTRIBUTES | READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return 1;
  std::printf("attributes %lx\n", static_cast<unsigned long>(basic.FileAttributes));
  std::printf("created %lld\n", static_cast<long long>(basic.CreationTime.QuadPart));
  print_security(file);
  CloseHandle(file);
  return 0;
}
