// The new file's owner, the same on every platform.
#include "tempfile/new_file.h"

#include <cerrno>
#include <cstring>

#include "process/process.h"

namespace {

bool has_ending(const char* name, const char* ending) {
  std::size_t length = std::strlen(name);
  std::size_t ending_length = std::strlen(ending);
  return length >= ending_length && std::strcmp(name + length - ending_length, ending) == 0;
}

}  // namespace

NewFile::~NewFile() {
  // The owner's end leaves errno as the caller's last failure set it.
  int error = errno;
  if (file_.is_open()) file_.close();
  if (named_) {
    remove_new_file(folder_, name_);
    unguard();
  }
  errno = error;
}

int NewFile::take_own_name(bool link, unsigned mode, int like, const char* ending) {
  // From before the name is made until an interruption knows it: a signal
  // in between would leave it behind.
  HeldInterruptions held;
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    failed_call_ = kRandomSourceCall;
    if (own_name(ending, name_) != 0) return -1;
    failed_call_ = link ? "link" : "open";
    if (link) {
      if (link_open_file(file_.fd(), folder_, name_) != 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
    } else {
      int fd = create_new_file(folder_, name_, mode, like);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        return -1;
      }
      file_.reset(fd);
      // At once: a kill from here on leaves nothing of the file.
      marked_ = markable_ = mark_for_removal_at_close(fd) == 0;
    }
    named_ = true;
    guard_ = guard_temporary(folder_, name_);
    if (guard_ < 0) {
      // No interruption would know it: it goes at once.
      int error = errno;
      remove_new_file(folder_, name_);
      named_ = false;
      errno = error;
      return -1;
    }
    return 0;
  }
  errno = EEXIST;
  return -1;
}

void NewFile::unguard() {
  unguard_temporary(guard_);
  guard_ = -1;
}

int NewFile::create(unsigned mode, int like) {
  failed_call_ = "open";
  int fd = create_unnamed_file(folder_, mode, like);
  if (fd >= 0) {
    file_.reset(fd);
    return 0;
  }
  if (errno != ENOTSUP) return -1;
  return take_own_name(false, mode, like);
}

int NewFile::keep() {
  if (!marked_) return 0;
  if (unmark_removal_at_close(file_.fd()) != 0) return -1;
  marked_ = false;
  return 0;
}

int NewFile::mark_again() {
  if (!markable_ || marked_) return 0;
  if (mark_for_removal_at_close(file_.fd()) != 0) return -1;
  marked_ = true;
  return 0;
}

int NewFile::close(const char* ending) {
  if (!named_ && take_own_name(true, 0, -1, ending) != 0) return -1;
  failed_call_ = "keep";
  if (keep() != 0) return -1;
  failed_call_ = "close";
  // Until its rename or removal no scanner may hold it: either would fail.
  hold_off_other_openers(file_.fd(), held_off_);
  return file_.close();
}

int NewFile::take_place(const char* target, RenameMode mode, bool wait) {
  if (!named_ && take_own_name(true, 0, -1) != 0) return -1;
  HeldInterruptions held;
  failed_call_ = "keep";
  if (keep() != 0) return -1;
  failed_call_ = "rename";
  if (rename_open_new_file(file_.fd(), folder_, name_, target, mode, wait) != 0) {
    int error = errno;
    // Marked again, it goes with the process, whoever holds it then.
    marked_ = mark_for_removal_at_close(file_.fd()) == 0;
    errno = error;
    return -1;
  }
  named_ = false;
  unguard();
  return 0;
}

int NewFile::replace(const char* target) {
  HeldInterruptions held;
  if (replace_with_new_file(folder_, name_, target) != 0) return -1;
  named_ = false;
  unguard();
  held_off_.reset(-1);
  return 0;
}

int NewFile::exchange(const char* target) {
  if (!may_exchange_entries()) {
    errno = ENOTSUP;
    return -1;
  }
  HeldInterruptions held;
  // After the exchange the copy's name holds what stood under the target,
  // maybe another program's save: a name that no later run removes.
  if (!has_ending(name_, kExchangeEnding) && rename_to_exchange_name() != 0) return -1;
  // Which file it is, to know it again under its name after the exchange.
  if (query_entry(folder_, name_, made_) != 0) return -1;
  if (exchange_entries(folder_, name_, target) != 0) return -1;
  // The name holds another's file now: neither an interruption nor this
  // owner's end may remove it.
  named_ = false;
  unguard();
  held_off_.reset(-1);
  return 0;
}

int NewFile::remove_exchanged() { return remove_entry(folder_, name_); }

int NewFile::rename_to_exchange_name() {
  for (unsigned attempt = 0; attempt < kOwnNameAttempts; ++attempt) {
    char exchange_name[kOwnNameRoom];
    if (own_name(kExchangeEnding, exchange_name) != 0) return -1;
    if (rename_entry(folder_, name_, folder_, exchange_name, RenameMode::kNoReplace) == 0) {
      // Interruptions are held: the guard, which points at the name, never
      // sees it half written.
      std::memcpy(name_, exchange_name, sizeof name_);
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int NewFile::exchange_back(const char* target) {
  HeldInterruptions held;
  if (exchange_entries(folder_, name_, target) != 0) return -1;
  // The name is this owner's again only where it holds the new file: a
  // file saved under the target in between is another's, and stays.
  FileStatus now;
  if (query_entry(folder_, name_, now) != 0 || now.is_link || !same_file(now, made_)) {
    errno = EAGAIN;
    return -1;
  }
  named_ = true;
  guard_ = guard_temporary(folder_, name_);
  return 0;
}

int NewFile::move_to_free_name(const OpenFolder& folder, const char* name) {
  HeldInterruptions held;
  if (rename_entry(folder_, name_, folder, name, RenameMode::kNoReplace) != 0) return -1;
  named_ = false;
  unguard();
  held_off_.reset(-1);
  return 0;
}
