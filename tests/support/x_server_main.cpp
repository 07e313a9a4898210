// main() of the tests that need a display: a private Xvfb for the whole test
// program, so that no window ever opens on a developer's desktop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_env.h"

namespace {

class x_server {
 public:
  x_server() {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(fds[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execlp("Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
             "1024x768x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    read_end_ = fds[0];
    if (display.empty()) {
      std::fprintf(stderr, "tests: Xvfb did not start (is the xvfb package installed?)\n");
      std::exit(1);
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
  }
  ~x_server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    close(read_end_);
  }

 private:
  pid_t pid_ = -1;
  int read_end_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display.
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  x_server display;
  int status = RUN_ALL_TESTS();
  testenv::stop_app();
  return status;
}
