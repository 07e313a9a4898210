// Test tool: sends itself the signal numbered by its argument; exits 0 if it
// is still alive afterwards.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kill(getpid(), std::atoi(argv[1]));
  return 0;
}
