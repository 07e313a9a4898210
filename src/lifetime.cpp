#include "lifetime.h"

#include <signal.h>

#include <exception>

#include "process.h"

namespace lifetime {
namespace {

extern "C" void end_by_signal(int sig) {
  // Never returns, so it may interrupt anything: only async-signal-safe
  // calls from here on.
  proc::end_children();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  // The signal is blocked while its handler runs: raised now, it is
  // delivered, at its default, as soon as it is unblocked.
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // A second signal waits for the first clean-up rather than cutting it short.
  sigfillset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

bool inherited_ignored(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
         old.sa_handler == SIG_IGN;
}

std::terminate_handler default_terminate = nullptr;

// An exception nobody caught ends the program like any other fatal exit.
void end_children_then_terminate() {
  proc::end_children();
  default_terminate();
}

}  // namespace

void start_up() {
  default_terminate = std::set_terminate(end_children_then_terminate);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGCHLD, SIG_DFL);
  set_handler(SIGTERM, end_by_signal);
  for (int sig : {SIGHUP, SIGINT}) {
    if (!inherited_ignored(sig)) set_handler(sig, end_by_signal);
  }
}

}  // namespace lifetime
