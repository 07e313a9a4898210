// Test tool: a tool that runs until it is killed, printing a line a tenth of
// a second on stdout as a download agent prints progress. Once it is set up
// it says "started <pid>" on stderr. With "-t" it ignores SIGTERM. With
// "-w FILE" it says "still running <pid>" on stderr, once, as soon as it sees
// FILE exist: a sign of life given after whatever the file's maker did first.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  const char* watched = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-t") == 0) {
      signal(SIGTERM, SIG_IGN);
    } else if (std::strcmp(argv[i], "-w") == 0 && i + 1 < argc) {
      watched = argv[++i];
    }
    // Anything else is the agent's own arguments, as the program gives them.
  }
  // A caller that stops reading must not end it.
  signal(SIGPIPE, SIG_IGN);
  const int pid = static_cast<int>(getpid());
  std::fprintf(stderr, "started %d\n", pid);
  std::fflush(stderr);
  for (long n = 0;; ++n) {
    std::printf("tick %ld\n", n);
    std::fflush(stdout);
    if (watched && access(watched, F_OK) == 0) {
      std::fprintf(stderr, "still running %d\n", pid);
      std::fflush(stderr);
      watched = nullptr;
    }
    timespec left{0, 100'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}
