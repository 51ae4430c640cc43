// The file-system layer on Windows: its system errors as the errno values
// that the shared logic expects.
#include "fs/fs.h"

#include <windows.h>

#include <cerrno>

#include "fs/fs_windows.h"

// Turns the system's error codes into errno values through one fixed table, so that callers can
// branch on errno alone. A failed system call goes straight to fail_with_last_error, which looks
// its code up here; means_not_supported takes the raw code instead.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A network path that leads nowhere; devices are told by their names.
    case ERROR_BAD_DEV_TYPE:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    // write_whole sets the same ENOSPC itself when a write succeeds but puts 0 bytes.
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOTSUP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    // Even code 0 lands here, so a reported failure never leaves errno at 0.
    default:
      return EIO;
  }
}

// Call it directly after the failed call, since another system call may overwrite the last error.
int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

// Needs the system's code, not an errno: errno_of spreads these four over EINVAL, ENOTSUP and, for
// ERROR_INVALID_LEVEL, EIO.
bool means_not_supported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
         error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_LEVEL;
}
