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

// Never returns, so it may interrupt anything: only async-signal-safe calls
// from here on.
void end_by_signal(int sig) {
  proc::end_children();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  // The signal is blocked while its handler runs: raised now, it is
  // delivered, at its default, as soon as it is unblocked. A fault that
  // brought us here would come back at its default anyway.
  raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  _exit(128 + sig);
}

// A stack overflow leaves no stack to run the handler on: it gets its own.
alignas(16) char handler_stack[64 * 1024];

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_ONSTACK;
  // A second signal waits for the first clean-up rather than cutting it short.
  sigfillset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

bool inherited_ignored(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
         old.sa_handler == SIG_IGN;
}

// The signals whose default action is Term or Core in signal(7), real-time
// signals included, but SIGKILL, which no handler can catch, and SIGPIPE,
// which the program ignores.
bool ends_by_default(int sig) {
  switch (sig) {
    case SIGHUP: case SIGINT: case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT:
    case SIGBUS: case SIGFPE: case SIGUSR1: case SIGSEGV: case SIGUSR2: case SIGALRM:
    case SIGTERM: case SIGSTKFLT: case SIGXCPU: case SIGXFSZ: case SIGVTALRM:
    case SIGPROF: case SIGIO: case SIGPWR: case SIGSYS:
      return true;
    default:
      return sig >= SIGRTMIN && sig <= SIGRTMAX;
  }
}

// Signals the program takes back from an ignoring parent. SIGTERM is how
// the program and its tools are told to end. A fault ends the program
// whether its signal is ignored or not, so only a handler can end the tools
// first. SIGCHLD ignored would leave no exit status to any waiting parent.
bool taken_back(int sig) {
  switch (sig) {
    case SIGTERM: case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGABRT:
    case SIGCHLD:
      return true;
    default:
      return false;
  }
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
  stack_t stack{};
  stack.ss_sp = handler_stack;
  stack.ss_size = sizeof handler_stack;
  sigaltstack(&stack, nullptr);

  sigset_t kept;
  sigemptyset(&kept);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (inherited_ignored(sig) && !taken_back(sig)) {
      sigaddset(&kept, sig);
    } else if (ends_by_default(sig)) {
      set_handler(sig, end_by_signal);
    }
  }
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGCHLD, SIG_DFL);
  proc::pass_on_to_children(kept);
}

}  // namespace lifetime
