// The process layer on POSIX systems: the hold of the interruptions.
#include "process/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace {

bool is_held(int signal_number) {
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, signal_number) == 1;
}

}  // namespace

// A hold puts back the mask it found: a signal held before stays held, and
// an inner hold that ends leaves the outer one holding.
TEST(HeldInterruptions, PutBackWhatTheyFoundAndNest) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr1, &before), 0);
  ASSERT_FALSE(is_held(SIGINT));
  {
    HeldInterruptions outer;
    EXPECT_TRUE(is_held(SIGINT));
    { HeldInterruptions inner; }
    EXPECT_TRUE(is_held(SIGINT));
    EXPECT_TRUE(is_held(SIGTERM));
  }
  EXPECT_FALSE(is_held(SIGINT));
  EXPECT_TRUE(is_held(SIGUSR1));
  sigprocmask(SIG_SETMASK, &before, nullptr);
}
