#include "private_x_server.h"

#include <gtest/gtest.h>

namespace {

TEST(PrivateXServer, StartsAnswersAndStops) {
  std::string display;
  {
    lv::testing::PrivateXServer server;
    ASSERT_TRUE(server.isRunning()) << "see " << server.log();
    display = server.display();
    EXPECT_EQ(server.run("xdpyinfo"), 0);
    if (server.isXorg()) {
      EXPECT_EQ(server.run("xrandr --addmode DUMMY1 1280x720 && xrandr --output DUMMY1 --mode "
                           "1280x720 --right-of DUMMY0"),
                0);
      EXPECT_EQ(server.run("xrandr --listmonitors | grep -q 'Monitors: 2'"), 0);
    }
  }
  EXPECT_NE(std::system(("DISPLAY=" + display + " xdpyinfo >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
