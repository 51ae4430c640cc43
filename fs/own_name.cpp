// The names of the tool's own files, the same on every platform.
#include "fs/own_name.h"

#include <cstdio>

void own_name(unsigned attempt, const char* ending, char* name) {
  std::snprintf(name, kOwnNameRoom, ".zapsub-%ld-%u%s", process_id(), attempt, ending);
}
