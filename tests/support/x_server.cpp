/*
 * Forks Xvfb with -displayfd 1, so the server writes its chosen display number down a pipe. The
 * parent reads that line and exports it as DISPLAY. The destructor ends the application's shell
 * first, then terminates and reaps Xvfb.
 */
#include "x_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_env.h"

namespace testenv {

x_server::x_server() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of later children. dup2 clears the flag on the copy at
  // descriptor 1, so Xvfb still writes to the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("tests: pipe for Xvfb");
    std::exit(1);
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Xvfb must not outlive a test program that crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without closing the parent's write end, a Xvfb that dies early would leave the read below
  // blocked instead of returning an empty display.
  close(fds[1]);
  std::string display;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;
  close(fds[0]);
  if (display.empty()) {
    std::fprintf(stderr, "tests: Xvfb did not start (is the xvfb package installed?)\n");
    std::exit(1);
  }
  // For example, a reply of 99 sets DISPLAY to ":99".
  setenv("DISPLAY", (":" + display).c_str(), 1);
}

x_server::~x_server() {
  stop_app();
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace testenv
