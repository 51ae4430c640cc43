// The result file: a short program in the host editor's macro language that
// tells the editor, after zapsub has ended, what happened.
#pragma once

#include <cstdint>
#include <string>

#include "console/console.h"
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

/// The run's result file, from its claim to its last record: the current
/// folder, opened once, and the claimed file, held open, so that every
/// record lands where the claim did and none is ever written to another
/// file that has come under the name. One for the run, its only writer.
struct ResultFile {
  OpenFolder here;          // the current folder, where it could be opened
  bool looked_for_folder = false;
  bool claim_made = false;
  OpenFile claimed;         // the claimed file, open to be written in place
  FileStatus claimed_file;  // which file that is, once asked (claimed_file_known)
  bool claimed_file_known = false;
  bool replaceable = false;  // the folder lets a record take the name by rename
};

/// The current folder, where the result file goes, opened once for the
/// run; nullptr where it cannot be opened.
const OpenFolder* result_folder(ResultFile& result);

/// Puts a result file that tells the editor of a run that did not end in
/// place of an earlier run's, so that no ending, an interruption at the key
/// wait or a kill among them, leaves the editor another run's report to
/// take for this one's. An earlier one that can be removed gives way to one
/// that takes the free name (which another user of a shared folder then
/// cannot take); one that cannot, but is the user's own file of one name,
/// is written anew in place. Either way `result` holds the claimed file
/// from then on. Gives 0, also where the folder takes no result file at all
/// (the final report says so); -1 where an earlier report stays, with why
/// it could not be removed in `removal` and, where it could not be written
/// either, why in `rewrite`.
int claim_result_file(ResultFile& result, CallFailure& removal, CallFailure& rewrite);

/// Writes the result file for the record, where the claim put it (the
/// current folder, opened once, for a run that made none). The file is
/// written whole beside its name and then renamed over it where the folder
/// lets it, so the editor never runs half a file; else the claimed file, or
/// the user's own earlier one, is written anew in place, with the
/// interruptions held, so that it holds a whole record at every moment an
/// interruption could end the run. Where neither can be, the file under the
/// name goes, if it is the claimed one or an earlier run's, and standard
/// output says what the editor finds. Gives 0 when written, -1 when not.
int report_to_host(ResultFile& result, const HostReport& record);
