// End-to-end runs that only the Windows build has: names that differ only in
// case, devices, read-only files, drive letters and backslashes, and names
// in the ANSI code page. Skipped unless the tool is zapsub.exe.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report.h"
#include "tests/tool_runner.h"

namespace {

std::string record(const std::string& name, std::int32_t first, std::int32_t second) {
  return host_report_bytes({name, first, second});
}

std::string letter() {
  std::string text(947, 'x');
  text.insert(100, 1, '\x1A');
  text.insert(500, 1, '\x1A');
  text += '\x1A';
  return text;
}

std::string repaired() { return std::string(947, 'x'); }

using Names = std::vector<std::string>;

}  // namespace

TEST(Windows, DevicesAreNeverRepaired) {
  if (tool_is_native()) GTEST_SKIP() << "for the Windows build";
  for (const char* device : {"NUL", "nul", "NUL.txt", "AUX", "COM1", "CON"}) {
    SCOPED_TRACE(device);
    ScratchDir dir;
    ToolRun size = run_tool(dir.path(), {.args = {device}});
    EXPECT_EQ(size.status, 0);
    EXPECT_EQ(size.out, std::string(device) + " size on disk: 0");
    ToolRun run = run_tool(dir.path(), {.args = {device, "4294967292"}, .stdin_bytes = "x"});
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.keys_read, 1);
    EXPECT_EQ(run.out, std::string("whoops ... ") + device + " is not a regular file; nothing done\n");
    EXPECT_EQ(result_file(dir), record("not a file :(", -1, -1));
    EXPECT_EQ(dir.list(), Names{"!ZAPSUB.TMP"});
  }
}
