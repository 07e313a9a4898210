// Test tool: prints "blocked:" and "ignored:" lines listing the signals it
// started with blocked or at SIG_IGN (empty lists when all is at default).
#include <signal.h>

#include <cstdio>
#include <string>

int main() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string blocked, ignored;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
        action.sa_handler == SIG_IGN)
      ignored += " " + std::to_string(sig);
  }
  std::printf("blocked:%s\nignored:%s\n", blocked.c_str(), ignored.c_str());
  return 0;
}
