// Test tool: "ignoring SIG,SIG,... PROGRAM ARGS..." runs PROGRAM with those
// signals (numbers) ignored, as a parent may hand them on; "-" ignores none.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  for (char* at = argv[1]; *at && std::strcmp(argv[1], "-") != 0;) {
    char* end;
    signal(static_cast<int>(std::strtol(at, &end, 10)), SIG_IGN);
    at = *end == ',' ? end + 1 : end;
  }
  execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
