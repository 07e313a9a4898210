// main() of the tests that need a display.
#include <gtest/gtest.h>
#include <signal.h>

#include "x_server.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  testenv::x_server display;
  return RUN_ALL_TESTS();
}
