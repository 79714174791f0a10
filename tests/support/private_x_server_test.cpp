#include "private_x_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace {

TEST(PrivateXServer, StartsAnswersAndStops) {
  pid_t pid = -1;
  {
    lv::testing::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    pid = server.pid();
    EXPECT_EQ(server.run("xdpyinfo"), 0);
    if (server.isXorg()) {
      EXPECT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && xrandr --output DUMMY1 --mode "
                           "1280x720 --right-of DUMMY0"),
                0);
      EXPECT_EQ(server.run("xrandr --listmonitors | grep -q 'Monitors: 2'"), 0);
    }
  }
  // The server process is gone and reaped (its display number may already serve another test).
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
