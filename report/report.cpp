#include "report/report.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "fs/fs.h"
#include "fs/own_name.h"
#include "process/process.h"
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

// The current folder, opened once for the run; false where it cannot be.
bool hold_current_folder(ResultFile& result) {
  if (!result.looked_for_folder) {
    result.looked_for_folder = true;
    if (open_folder("", 0, result.here) != 0) result.here = OpenFolder{};
  }
  return result.here.is_open();
}

// Moves the claimed file (a NewFile's, which may be renamed and marked
// through its descriptor) out of the way of the record that is to take its
// name: to a name of the tool's own, `aside`, marked to go with its last
// handle. Gives 0, or -1 with errno and the claim under its name, unmarked,
// or, where it could not come back, closed and removed.
int set_claim_aside(const OpenFolder& here, OpenFile& claim, char* aside) {
  for (unsigned attempt = 0;; ++attempt) {
    if (attempt == kOwnNameAttempts) {
      errno = EEXIST;
      return -1;
    }
    if (own_name(".tmp", aside) != 0) return -1;
    if (rename_open_new_file(claim.fd(), here, kResultFileName, aside, RenameMode::kNoReplace,
                             true) == 0) {
      break;
    }
    if (errno != EEXIST) return -1;
  }
  if (mark_for_removal_at_close(claim.fd()) == 0) return 0;
  int error = errno;
  if (rename_open_new_file(claim.fd(), here, aside, kResultFileName, RenameMode::kNoReplace,
                           true) != 0) {
    // Under a name of the tool's own, it is no record the editor finds.
    // Where even its removal fails, the next run clears it as an ended
    // run's own temporary.
    remove_new_file(here, aside);
    claim.reset(-1);
  }
  errno = error;
  return -1;
}

// Brings the claim, set aside as `aside` and marked, back under the name
// and unmarked, so that the record may be written to it in place. Where it
// cannot be had so, the claim is closed, and with its mark it goes: no
// record is written to a file under a name of the tool's own, nor to one
// that goes as it is closed. Leaves errno as it was.
void bring_claim_back(const OpenFolder& here, OpenFile& claim, const char* aside) {
  int error = errno;
  if (rename_open_new_file(claim.fd(), here, aside, kResultFileName, RenameMode::kNoReplace,
                           true) != 0 ||
      unmark_removal_at_close(claim.fd()) != 0) {
    claim.reset(-1);
  }
  errno = error;
}

// Writes the result file whole beside its name, then gives it the name:
// over whatever has it, or only where nothing has; it is held open all the
// while, so that no other program holds it when it is to be renamed. The
// claim, where `claim` holds it, is held until the record replaces it;
// where a file held open may not be replaced (wine, older Windows), it
// first steps aside to a name of its own, marked to go when it is closed,
// and the record takes the free name. Gives 0 with the file, still open,
// in `file` and, where `made` is given, which file it is there, or -1 with
// the failed call in `failure` (and the claim, if any, as it was or, where
// it could not be had so again, closed and gone).
int write_new_result_file(const OpenFolder& here, const ReportPieces& pieces, RenameMode mode,
                          OpenFile* claim, OpenFile& file, FileStatus* made,
                          CallFailure& failure) {
  NewFile record(here);
  if (record.create(0666) != 0) {
    failure = {record.failed_call(), errno};
    return -1;
  }
  if (write_runs(record.fd(), pieces.runs, pieces.count) != 0) {
    failure = {"write", errno};
    return -1;
  }
  if (made != nullptr && query_open_file_status(record.fd(), *made) != 0) {
    failure = {"stat", errno};
    return -1;
  }
  // From the claim's stepping aside until the record has the name, whole.
  HeldInterruptions held;
  bool held_claim = claim != nullptr && claim->is_open();
  int placed = record.take_place(kResultFileName, mode, !held_claim);
  if (placed != 0 && held_claim && means_in_use(errno)) {
    char aside[kOwnNameRoom];
    if (set_claim_aside(here, *claim, aside) != 0) {
      failure = {"rename", errno};
      return -1;
    }
    placed = record.take_place(kResultFileName, RenameMode::kNoReplace);
    if (placed != 0) bring_claim_back(here, *claim, aside);
  }
  if (placed != 0) {
    failure = {record.failed_call(), errno};
    return -1;
  }
  if (claim != nullptr) claim->reset(-1);
  file = record.hand_over();
  return 0;
}

// Writes the record over the result file open as `fd`, which the folder
// does not let be replaced but which is the user's own file of one name.
// Its first byte goes first as a 0x1A, after which the editor reads an
// empty file (`blanked` is set from then on); then the rest of the record,
// the file cut to its length and flushed; then the first byte, flushed. A
// kill or a failed write at any moment leaves the editor a whole record,
// the old or the new, or nothing to run; an interruption waits until the
// record is whole. Gives 0, or -1 with `failure` set.
int write_result_file_in_place(int fd, const ReportPieces& pieces, CallFailure& failure,
                               bool& blanked) {
  HeldInterruptions held;
  auto failed = [&failure](const char* call) {
    failure = {call, errno};
    return -1;
  };
  if (write_all_at(fd, "\x1A", 1, 0) != 0) return failed("write");
  blanked = true;
  const unsigned char* first = nullptr;
  std::int64_t offset = 0;
  for (int i = 0; i < pieces.count; ++i) {
    const ByteRun& run = pieces.runs[i];
    std::size_t skip = first == nullptr && run.size > 0 ? 1 : 0;
    if (skip > 0) first = run.bytes;
    if (write_all_at(fd, run.bytes + skip, run.size - skip,
                     offset + static_cast<std::int64_t>(skip)) != 0) {
      return failed("write");
    }
    offset += static_cast<std::int64_t>(run.size);
  }
  if (cut_file(fd, offset) != 0) return failed("truncate");
  if (flush_to_disk(fd) != 0) return failed("fsync");
  if (first != nullptr && write_all_at(fd, first, 1, 0) != 0) return failed("write");
  if (flush_to_disk(fd) != 0) return failed("fsync");
  blanked = false;
  return 0;
}

// Which file the claim is, asked of the claimed file itself the first time
// a record needs it: a run whose record takes the name never asks (on
// Windows a query of the volume). False where it cannot be told: a claim
// closed unasked is gone, or under a name of the tool's own, and the
// result file's name holds it no more.
bool know_claimed_file(ResultFile& result) {
  if (result.claimed_file_known) return true;
  if (!result.claimed.is_open() ||
      query_open_file_status(result.claimed.fd(), result.claimed_file) != 0) {
    return false;
  }
  result.claimed_file_known = true;
  return true;
}

// Where no record of this run's could be written: takes away what the
// editor would read instead, the claimed file (only while the name still
// holds it) or, where there was no claim, an earlier run's. Gives true
// when nothing is left under the name for the editor to run.
bool clear_result_name(ResultFile& result, bool blanked) {
  if (!result.here.is_open()) {
    return remove_file(kResultFileName) == 0 || errno == ENOENT;
  }
  FileStatus now;
  if (query_entry(result.here, kResultFileName, now) != 0) return errno == ENOENT;
  bool ours = result.claim_made && !now.is_link && know_claimed_file(result) &&
              same_file(now, result.claimed_file);
  if ((ours || !result.claim_made) && !now.is_directory) {
    if (remove_entry(result.here, kResultFileName) == 0) return true;
  }
  // A folder of that name is nobody's record; a file begun with a 0x1A
  // runs nothing.
  return now.is_directory || (ours && blanked);
}

}  // namespace

const OpenFolder* result_folder(ResultFile& result) {
  return hold_current_folder(result) ? &result.here : nullptr;
}

int claim_result_file(ResultFile& result, CallFailure& removal, CallFailure& rewrite) {
  ReportPieces pieces;
  compose_host_report({"interrupted :(", -1, -1}, pieces);
  // A current folder that cannot be opened takes no report either: the
  // final one says so.
  if (!hold_current_folder(result)) return 0;
  const OpenFolder& here = result.here;
  // A folder that lets no entry go would keep every file made there: the
  // earlier report is written in place, or none is left.
  bool append_only = folder_is_append_only(here);
  if (!append_only && (remove_entry(here, kResultFileName) == 0 || errno == ENOENT)) {
    CallFailure failed;
    if (write_new_result_file(here, pieces, RenameMode::kNoReplace, nullptr, result.claimed,
                              nullptr, failed) == 0) {
      result.claimed_file_known = false;
      result.claim_made = true;
      result.replaceable = true;
      return 0;
    }
    // A folder that takes no new file: the final report says so.
    if (failed.error != EEXIST) return 0;
    // Another's took the name meanwhile.
    removal = failed;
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
  OpenFile file(open_to_rewrite(here, kResultFileName));
  FileStatus opened;
  if (!file.is_open() || query_open_file_status(file.fd(), opened) != 0) {
    rewrite = {file.is_open() ? "stat" : "open", errno};
    return -1;
  }
  bool blanked = false;
  if (write_result_file_in_place(file.fd(), pieces, rewrite, blanked) != 0) return -1;
  result.claimed = std::move(file);
  result.claimed_file = opened;
  result.claimed_file_known = true;
  result.claim_made = true;
  result.replaceable = false;
  return 0;
}

int report_to_host(ResultFile& result, const HostReport& record) {
  ReportPieces pieces;
  compose_host_report(record, pieces);
  CallFailure failure;
  bool blanked = false;
  if (hold_current_folder(result)) {
    const OpenFolder& here = result.here;
    // Renamed over the name where the claim was, or, without a claim,
    // where the folder lets entries go.
    bool replaceable = result.claim_made ? result.replaceable : !folder_is_append_only(here);
    if (replaceable) {
      OpenFile written;
      FileStatus made;
      if (write_new_result_file(here, pieces, RenameMode::kReplace, &result.claimed, written,
                                &made, failure) == 0) {
        if (written.close() == 0) return 0;
        // Under the name, but maybe not whole: written again in place.
        failure = {"close", errno};
        result.claimed_file = made;
        result.claimed_file_known = true;
        result.claim_made = true;
      }
    }
    // In place: the claimed file, while the name still holds it, or the
    // user's own earlier one where nothing was claimed. Which file the
    // claim is is asked while it is open, for the name's clearing after.
    if (result.claim_made) know_claimed_file(result);
    if (!result.claimed.is_open()) {
      OpenFile again(open_to_rewrite(here, kResultFileName));
      FileStatus opened;
      if (again.is_open() && query_open_file_status(again.fd(), opened) == 0 &&
          (!result.claim_made ||
           (result.claimed_file_known && same_file(opened, result.claimed_file)))) {
        result.claimed = std::move(again);
        result.claimed_file = opened;
        result.claimed_file_known = true;
        result.claim_made = true;
      }
    }
    // Not where the name holds another file now, or none (another program
    // put a file of its own there): the record would reach nobody. Where
    // the name cannot be looked at, the claim is written all the same.
    bool name_elsewhere = false;
    if (result.claimed.is_open()) {
      FileStatus named;
      name_elsewhere = query_entry(here, kResultFileName, named) == 0
                           ? named.is_link || !know_claimed_file(result) ||
                                 !same_file(named, result.claimed_file)
                           : errno == ENOENT;
    }
    if (result.claimed.is_open() && !name_elsewhere &&
        write_result_file_in_place(result.claimed.fd(), pieces, failure, blanked) == 0 &&
        result.claimed.close() == 0) {
      return 0;
    }
  }
  if (clear_result_name(result, blanked)) {
    print_text("whoops ... no %s ?!?\n", kResultFileName);
  } else {
    print_text("whoops ... %s could not take this run's record: the editor would run an earlier "
               "one ?!?\n",
               kResultFileName);
  }
  result.claimed.reset(-1);
  return -1;
}
