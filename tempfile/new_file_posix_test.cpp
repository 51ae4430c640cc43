// The new file's owner on POSIX systems: each one guards its own file.
#include "tempfile/new_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "process/process.h"
#include "tests/scratch_dir.h"

// Two new files named at once, as with 'k' on a volume without links: an
// interruption removes both, and a third that ended before it took only
// its own guard away.
TEST(NewFile, AnInterruptionRemovesEveryLiveOne) {
  ScratchDir dir;
  const std::string folder_path = dir.path() + "/";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    settle_signals();
    OpenFolder folder;
    if (open_folder(folder_path.c_str(), folder_path.size(), folder) != 0) _exit(10);
    NewFile first(folder);
    NewFile second(folder);
    if (first.create(0600) != 0 || first.close() != 0) _exit(11);
    {
      auto ended = std::make_unique<NewFile>(folder);
      if (ended->create(0600) != 0 || ended->close() != 0) _exit(12);
    }
    if (second.create(0600) != 0 || second.close() != 0) _exit(13);
    if (list_folder(dir.path()).size() != 2) _exit(14);
    raise(SIGTERM);
    _exit(15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(list_folder(dir.path()), std::vector<std::string>{});
}
