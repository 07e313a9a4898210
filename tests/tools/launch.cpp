// Test tool: "launch IGNORED CLOSED PROGRAM ARGS..." runs PROGRAM as a parent
// may start it: the signals IGNORED (numbers joined by commas, "-" for none)
// ignored, the descriptors CLOSED ("-" for none) closed, in a process group
// of its own (so that a test can signal the group as a terminal does) and
// without core files (a test that ends it by SIGSEGV leaves none behind).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename Fn>
void for_each_number(const char* list, Fn fn) {
  if (std::strcmp(list, "-") == 0) return;
  for (const char* at = list; *at;) {
    char* end;
    fn(static_cast<int>(std::strtol(at, &end, 10)));
    at = *end == ',' ? end + 1 : end;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setpgid(0, 0) != 0) {
    std::perror("launch");
    return 127;
  }
  for_each_number(argv[1], [](int sig) { signal(sig, SIG_IGN); });
  for_each_number(argv[2], [](int fd) { close(fd); });
  execv(argv[3], argv + 3);
  // stderr may be closed by now.
  return 127;
}
