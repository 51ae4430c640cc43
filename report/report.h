// The result file: a short program in the host editor's macro language that
// tells the editor, after zapsub has ended, what happened.
#pragma once

#include <cstdint>
#include <string>

#include "fs/fs.h"

struct HostReport {
  const char* name = "";
  std::int32_t first = 0;
  std::int32_t second = 0;
};

/// The name of the result file, created in the current directory.
extern const char kResultFileName[];

/// The result file's bytes for one record, as pieces to be written in turn.
struct ReportPieces {
  ByteRun runs[24];
  int count = 0;
  char first[12];   // the numbers in decimal
  char second[12];
};

/// Fills `pieces` for `record`; the name's bytes stay where the record has
/// them.
void compose_host_report(const HostReport& record, ReportPieces& pieces);

/// The bytes of the result file for one record, in one text.
std::string host_report_bytes(const HostReport& record);

/// Puts a result file in place where there is none, one that tells the
/// editor of a run that did not end, so that until this run's own report
/// replaces it no other can take the name (another user's, in a shared
/// folder). Gives 0, or -1 with errno (EEXIST: the name is taken).
int claim_result_file();

/// Writes the result file for the record. The file is written whole beside
/// its name and then renamed over it, so the editor never runs half a file.
/// Gives 0 when written, -1 (after removing an older one and saying so on
/// standard output) when not.
int report_to_host(const char* name, std::int32_t first, std::int32_t second);
