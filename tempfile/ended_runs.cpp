// The files that ended runs left, the same on every platform.
#include "tempfile/ended_runs.h"

#include <cstring>

#include "fs/own_name.h"
#include "process/process.h"

long own_name_process(const char* name, const char* ending) {
  static const char kLead[] = ".zapsub-";
  if (std::strncmp(name, kLead, sizeof kLead - 1) != 0) return -1;
  const char* at = name + sizeof kLead - 1;
  long id = 0;
  int digits = 0;
  // As own_name writes a process number: no leading zero.
  if (*at == '0') return -1;
  for (; *at >= '0' && *at <= '9'; ++at, ++digits) {
    if (digits == 9) return -1;  // more than any process number
    id = id * 10 + (*at - '0');
  }
  if (digits == 0 || *at++ != '-') return -1;
  for (int i = 0; i < 16; ++i, ++at) {
    bool hex = (*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f');
    if (!hex) return -1;
  }
  return std::strcmp(at, ending) == 0 ? id : -1;
}

namespace {

struct Sweep {
  const OpenFolder* folder;
  bool may_remove;
  void (*keep)(const char*, const char*, void*);
  void* context;
  int removed;
};

bool sweep_name(const char* name, void* context) {
  Sweep& sweep = *static_cast<Sweep*>(context);
  long id = own_name_process(name, kTempEnding);
  if (sweep.may_remove && id > 0 && process_has_ended(id) &&
      entry_is_users_own_file(*sweep.folder, name) && !entry_is_locked(*sweep.folder, name) &&
      remove_entry(*sweep.folder, name) == 0) {
    ++sweep.removed;
  }
  // A live run's are its own business, and named by nobody.
  for (const char* kept : {kBackupSuffix, kExchangeEnding}) {
    long owner = own_name_process(name, kept);
    if (sweep.keep != nullptr && owner > 0 && process_has_ended(owner)) {
      sweep.keep(name, kept, sweep.context);
    }
  }
  return false;
}

}  // namespace

int sweep_ended_runs_files(const OpenFolder& folder,
                           void (*keep)(const char* name, const char* ending, void* context),
                           void* context) {
  // On a folder that other machines may share, what is kept is still named.
  Sweep sweep = {&folder, !folder_may_be_shared_by_machines(folder), keep, context, 0};
  if (visit_names(folder, sweep_name, &sweep) != 0) return -1;
  return sweep.removed;
}
