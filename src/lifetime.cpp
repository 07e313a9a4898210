#include "lifetime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "process.h"
#include "unique_fd.h"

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

// A closed 0, 1 or 2 would be taken by the next pipe, and whatever the
// program or a tool writes to its standard output or error would go down
// that pipe. Taken in order, so each open gets the lowest number free.
void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got;
    do {
      got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (got < 0 && errno == EINTR);
    if (got != fd) {
      sys::write_all(STDERR_FILENO,
                     "quorvfetch: " + sys::errno_text("cannot open /dev/null", errno) + "\n");
      _exit(1);
    }
  }
}

std::terminate_handler default_terminate = nullptr;

// An exception nobody caught ends the program like any other fatal exit.
void end_children_then_terminate() {
  proc::end_children();
  default_terminate();
}

}  // namespace

void start_up() {
  open_standard_descriptors();
  default_terminate = std::set_terminate(end_children_then_terminate);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGCHLD, SIG_DFL);
  set_handler(SIGTERM, end_by_signal);
  for (int sig : {SIGHUP, SIGINT}) {
    if (!inherited_ignored(sig)) set_handler(sig, end_by_signal);
  }
}

}  // namespace lifetime
