// The result file: a short program in the host editor's macro language that
// tells the editor, after zapsub has ended, what happened.
#pragma once

#include <cstdint>
#include <string>

struct HostReport {
  std::string name;
  std::int32_t first = 0;
  std::int32_t second = 0;
};

/// The name of the result file, created in the current directory.
extern const char kResultFileName[];

/// The bytes of the result file for one record.
std::string host_report_bytes(const HostReport& record);

/// Writes the result file for the record. The file is written whole beside
/// its name and then renamed over it, so the editor never runs half a file.
/// Gives 0 when written, -1 (after saying so on standard output) when not.
int report_to_host(const char* name, std::int32_t first, std::int32_t second);
