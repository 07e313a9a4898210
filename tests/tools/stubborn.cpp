// Test tool: a tool that runs until it is killed, printing a line a tenth of
// a second on stdout as a download agent prints progress. Once it is set up
// it says "started <pid>" on stderr. With "-t" it ignores SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "-t") == 0) signal(SIGTERM, SIG_IGN);
  // A caller that stops reading must not end it.
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "started %d\n", static_cast<int>(getpid()));
  std::fflush(stderr);
  for (long n = 0;; ++n) {
    std::printf("tick %ld\n", n);
    std::fflush(stdout);
    timespec left{0, 100'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}
