#include "report/report.h"

#include <cstdio>
#include <cstring>

#include "fs/fs.h"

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

static std::string decimal(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  return text;
}

// The fixed commands that tell the editor what the numbers mean.
static void append_outcome_block(const HostReport& record, std::string& out) {
  if (record.first == 0 && record.second == 0) {
    out += OPEN "sv12,ok" CLOSE;
  } else if (record.second == 0) {
    if (record.first < 0) out += kNegate;
    if (record.name.find(".&1A") != std::string::npos) out += kBackupIsOld;
    out += kRepaired;
  } else if (record.second < 0) {
    // The sum wraps like the editor's own 32-bit numbers.
    auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(record.first) +
                                         static_cast<std::uint32_t>(record.second));
    if (sum == -2) {
      out += kNotTested;
    } else if (record.first == record.second) {
      out += kCouldNotOpen;
    } else {
      out += kPossibleLoss;
    }
  }
}

std::string host_report_bytes(const HostReport& record) {
  bool size_report = record.second == 1 && record.first > 0;
  std::string out;
  if (size_report) {
    out += OPEN "sv12," + decimal(record.first) + CLOSE;
    out += kSeparator;
  } else {
    out += OPEN "sv12," + decimal(record.first) + CLOSE;
    out += OPEN "sv13," + decimal(record.second) + CLOSE;
    out += OPEN "sv10," + record.name + CLOSE;
    out += kSeparator;
    append_outcome_block(record, out);
  }
  out += "ernv !ZAPSUB.TMP";
  if (size_report) {
    out += OPEN "pr" + decimal(record.first) + " ch on disk" CLOSE;
  } else {
    out += OPEN "pr" + record.name + CLOSE;
  }
  out += OPEN "pv86" CLOSE OPEN "ex" CLOSE "\x1A";
  return out;
}

int report_to_host(const char* name, std::int32_t first, std::int32_t second) {
  std::string bytes = host_report_bytes(HostReport{name, first, second});
  std::string temp_path;
  int fd = create_file_beside(kResultFileName, 0666, temp_path);
  bool written = false;
  if (fd >= 0) {
    OpenFile file(fd);
    written = write_all(file.fd(), bytes.data(), bytes.size()) == 0 && file.close() == 0 &&
              rename_replace(temp_path.c_str(), kResultFileName) == 0;
    if (!written) remove_file(temp_path.c_str());
  }
  if (written) return 0;
  std::printf("whoops ... no %s ?!?\n", kResultFileName);
  return -1;
}
