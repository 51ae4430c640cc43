// The names of the tool's own files, the same on every platform.
#include "fs/own_name.h"

#include <cinttypes>
#include <cstdio>

int own_name(const char* ending, char* name) {
  std::uint64_t bits = 0;
  if (random_bits(bits) != 0) return -1;
  std::snprintf(name, kOwnNameRoom, ".zapsub-%ld-%016" PRIx64 "%s", process_id(), bits, ending);
  return 0;
}
