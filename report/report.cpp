#include "report/report.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/own_name.h"
#include "tempfile/new_file.h"

const char kResultFileName[] = "!ZAPSUB.TMP";

// The editor's command brackets, its frame character, and the bytes that
// separate the value settings from the rest.
#define OPEN "\xAE"
#define CLOSE "\xAF"
#define FRAME "\xB3"
static const char kSeparator[] = "\xFF\x81\x1F";

static const char kNegate[] = OPEN "sx12," OPEN "pv12" CLOSE "-(" OPEN "pv12" CLOSE "*2)" CLOSE;

static const char kBackupIsOld[] =
    OPEN "sx13," OPEN "is12" CLOSE CLOSE OPEN "sv12, is old " CLOSE
    OPEN "sx12," OPEN "is10" CLOSE "+" OPEN "is12" CLOSE "+" OPEN "va$fi" CLOSE CLOSE
    OPEN "sv10,PR" CLOSE OPEN "sx12," OPEN "is10" CLOSE "+" OPEN "is12" CLOSE CLOSE
    OPEN "pv39" CLOSE OPEN "pv10" CLOSE OPEN "sx12," OPEN "rc" CLOSE CLOSE
    OPEN "sx12," OPEN "is13" CLOSE CLOSE OPEN "sx10," OPEN "va$fp" CLOSE CLOSE;

static const char kRepaired[] =
    "ab" OPEN "pv86" CLOSE OPEN "sv13,0" CLOSE
    OPEN "if" OPEN "pv12" CLOSE "><" OPEN "pv14" CLOSE "-1" CLOSE OPEN "sv13,1" CLOSE
    "ed " OPEN "pv10" CLOSE OPEN "pv86" CLOSE OPEN "ei" CLOSE
    OPEN "sv10," FRAME "is " CLOSE
    OPEN "sx10," OPEN "is14" CLOSE "+" OPEN "is10" CLOSE "+" OPEN "is12" CLOSE CLOSE
    OPEN "sv12, was " CLOSE
    OPEN "sx12," OPEN "va$fi" CLOSE "+" OPEN "is12" CLOSE "+" OPEN "is10" CLOSE CLOSE
    OPEN "sx10," OPEN "is12" CLOSE CLOSE;

static const char kNotTested[] =
    OPEN "sv12,not tested! " CLOSE OPEN "sx12," OPEN "is12" CLOSE "+" OPEN "is10" CLOSE CLOSE;

static const char kCouldNotOpen[] =
    OPEN "sv12,couldn't open " CLOSE OPEN "sx12," OPEN "is12" CLOSE "+" OPEN "is10" CLOSE CLOSE;

static const char kPossibleLoss[] =
    OPEN "sv10,disk: " CLOSE OPEN "sx12," OPEN "is10" CLOSE "+" OPEN "is12" CLOSE CLOSE
    OPEN "sv10, loss? " CLOSE
    OPEN "sx12," OPEN "is12" CLOSE "+" OPEN "is10" CLOSE "+" OPEN "is13" CLOSE CLOSE
    OPEN "sv13,1" CLOSE;

// The fixed commands that tell the editor what the numbers mean, in order;
// unused places are nullptr.
static std::array<const char*, 3> outcome_block(const HostReport& record) {
  if (record.first == 0 && record.second == 0) return {OPEN "sv12,ok" CLOSE, nullptr, nullptr};
  if (record.second == 0) {
    bool backup = std::strstr(record.name, kBackupSuffix) != nullptr;
    return {record.first < 0 ? kNegate : nullptr, backup ? kBackupIsOld : nullptr, kRepaired};
  }
  if (record.second > 0) return {nullptr, nullptr, nullptr};
  // The sum wraps like the editor's own 32-bit numbers.
  auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.first) +
                                       static_cast<std::uint32_t>(record.second));
  if (sum == -2) return {kNotTested, nullptr, nullptr};
  if (record.first == record.second) return {kCouldNotOpen, nullptr, nullptr};
  return {kPossibleLoss, nullptr, nullptr};
}

// The pieces of the file in their order, with its two numbers written into
// `pieces`; no memory is taken, so a run short of it can still report.
void compose_host_report(const HostReport& record, ReportPieces& pieces) {
  pieces.count = 0;
  auto add_text = [&pieces](const char* text) {
    pieces.runs[pieces.count++] = {reinterpret_cast<const unsigned char*>(text),
                                   std::strlen(text)};
  };
  std::snprintf(pieces.first, sizeof pieces.first, "%ld", static_cast<long>(record.first));
  std::snprintf(pieces.second, sizeof pieces.second, "%ld", static_cast<long>(record.second));

  bool size_report = record.second == 1 && record.first > 0;
  add_text(OPEN "sv12,");
  add_text(pieces.first);
  add_text(CLOSE);
  if (!size_report) {
    add_text(OPEN "sv13,");
    add_text(pieces.second);
    add_text(CLOSE OPEN "sv10,");
    add_text(record.name);
    add_text(CLOSE);
  }
  add_text(kSeparator);
  if (!size_report) {
    for (const char* text : outcome_block(record)) {
      if (text != nullptr) add_text(text);
    }
  }
  add_text("ernv !ZAPSUB.TMP" OPEN "pr");
  if (size_report) {
    add_text(pieces.first);
    add_text(" ch on disk");
  } else {
    add_text(record.name);
  }
  add_text(CLOSE OPEN "pv86" CLOSE OPEN "ex" CLOSE "\x1A");
}

std::string host_report_bytes(const HostReport& record) {
  ReportPieces pieces;
  compose_host_report(record, pieces);
  std::string bytes;
  for (int i = 0; i < pieces.count; ++i) {
    bytes.append(reinterpret_cast<const char*>(pieces.runs[i].bytes), pieces.runs[i].size);
  }
  return bytes;
}

namespace {

// Writes the result file whole beside its name, then gives it the name:
// over whatever has it, or only where nothing has. Gives 0, or -1 with
// errno.
int write_new_result_file(const OpenFolder& here, const ReportPieces& pieces, RenameMode mode) {
  NewFile file(here);
  if (file.create(0666) != 0 || write_runs(file.fd(), pieces.runs, pieces.count) != 0 ||
      file.close() != 0) {
    return -1;
  }
  return mode == RenameMode::kReplace ? file.replace(kResultFileName)
                                      : file.move_to_free_name(here, kResultFileName);
}

// Where the result file cannot be replaced (a folder the user may not
// write) but is the user's own file of one name: writes the record over it.
// Its first byte goes first as a 0x1A, after which the editor reads an
// empty file; then the rest of the record, the file cut to its length and
// flushed; then the first byte, flushed. A kill or a failed write at any
// moment leaves the editor a whole record, the old or the new, or nothing
// to run. Gives 0, or -1 with `failure` set.
int write_result_file_in_place(const OpenFolder& here, const ReportPieces& pieces,
                               CallFailure& failure) {
  auto failed = [&failure](const char* call) {
    failure = {call, errno};
    return -1;
  };
  OpenFile file(open_to_rewrite(here, kResultFileName));
  if (!file.is_open()) return failed("open");
  if (write_all_at(file.fd(), "\x1A", 1, 0) != 0) return failed("write");
  const unsigned char* first = nullptr;
  std::int64_t offset = 0;
  for (int i = 0; i < pieces.count; ++i) {
    const ByteRun& run = pieces.runs[i];
    std::size_t skip = first == nullptr && run.size > 0 ? 1 : 0;
    if (skip > 0) first = run.bytes;
    if (write_all_at(file.fd(), run.bytes + skip, run.size - skip,
                     offset + static_cast<std::int64_t>(skip)) != 0) {
      return failed("write");
    }
    offset += static_cast<std::int64_t>(run.size);
  }
  if (cut_file(file.fd(), offset) != 0) return failed("truncate");
  if (flush_to_disk(file.fd()) != 0) return failed("fsync");
  if (first != nullptr && write_all_at(file.fd(), first, 1, 0) != 0) return failed("write");
  if (flush_to_disk(file.fd()) != 0) return failed("fsync");
  if (file.close() != 0) return failed("close");
  return 0;
}

}  // namespace

int claim_result_file(CallFailure& removal, CallFailure& rewrite) {
  ReportPieces pieces;
  compose_host_report({"interrupted :(", -1, -1}, pieces);
  OpenFolder here;
  // A current folder that cannot be opened takes no report either: the
  // final one says so.
  if (open_folder("", 0, here) != 0) return 0;
  // A folder that lets no entry go would keep every file made there: the
  // earlier report is written in place, or none is left.
  bool append_only = folder_is_append_only(here);
  if (!append_only && (remove_file(kResultFileName) == 0 || errno == ENOENT)) {
    if (write_new_result_file(here, pieces, RenameMode::kNoReplace) == 0) return 0;
    if (errno != EEXIST) return 0;  // a folder that takes no new file: the final report says so
    // Another's took the name meanwhile.
    removal = {"link", EEXIST};
    return -1;
  }
  removal = append_only ? CallFailure{"unlink", EPERM} : CallFailure{"unlink", errno};
  FileStatus entry;
  if (query_entry(here, kResultFileName, entry) != 0) {
    // Nothing there (a read-only file system refuses the removal first):
    // no earlier report for the editor to take for this one's.
    if (errno == ENOENT) return 0;
    rewrite = {"stat", errno};
    return -1;
  }
  // A folder of that name is nobody's report: the editor cannot run it.
  if (entry.is_directory) return 0;
  if (write_result_file_in_place(here, pieces, rewrite) == 0) return 0;
  return -1;
}

int report_to_host(const char* name, std::int32_t first, std::int32_t second) {
  ReportPieces pieces;
  compose_host_report({name, first, second}, pieces);
  OpenFolder here;
  CallFailure failure;
  if (open_folder("", 0, here) == 0 &&
      ((!folder_is_append_only(here) &&
        write_new_result_file(here, pieces, RenameMode::kReplace) == 0) ||
       write_result_file_in_place(here, pieces, failure) == 0)) {
    return 0;
  }
  // An old result file would tell the editor of an earlier run.
  remove_file(kResultFileName);
  print_text("whoops ... no %s ?!?\n", kResultFileName);
  return -1;
}
