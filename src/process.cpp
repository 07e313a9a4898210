#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <utility>

extern char** environ;

namespace proc {

namespace {

constexpr std::size_t read_chunk = 64 * 1024;

// posix_spawn's attribute and file-action objects, freed on every path.
struct spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ok = false, actions_ok = false;
  ~spawn_setup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::string base_name(const std::string& program) {
  const auto slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

// Children started and not yet reaped, 0 marking a free slot. Lock-free
// atomics, so that a signal handler may read and clear them.
std::array<std::atomic<pid_t>, max_children> children{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Written once at start-up, before any child.
sigset_t passed_on = [] {
  sigset_t none;
  sigemptyset(&none);
  return none;
}();

// Whether pid is a child of ours, running or ended, without reaping it. A
// child reaped elsewhere (a test that waits itself) is not, and neither is a
// process that got its number since.
bool still_ours(pid_t pid) {
  siginfo_t info;
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

// A free slot of the registry, after dropping children that are no longer
// ours; nothing when all are taken.
std::atomic<pid_t>* free_slot() {
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.load();
    if (pid != 0 && !still_ours(pid)) slot.store(0);
  }
  for (std::atomic<pid_t>& slot : children) {
    if (slot.load() == 0) return &slot;
  }
  return nullptr;
}

void forget_child(pid_t pid) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

// Reaps the registered children that have ended; true while some still run.
bool reap_ended_children() noexcept {
  bool running = false;
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.load();
    if (pid == 0) continue;
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) {
      slot.store(0);
    } else {
      running = true;
    }
  }
  return running;
}

// Every signal blocked for the life of the object, the old mask back after.
class signals_blocked {
 public:
  signals_blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signals_blocked(const signals_blocked&) = delete;
  signals_blocked& operator=(const signals_blocked&) = delete;

 private:
  sigset_t old_;
};

pid_t start_child(const std::string& program, const std::vector<std::string>& args,
                  int in_fd, int out_fd, int err_fd) {
  // A source that is itself one of 0..2 could be overwritten by an earlier
  // dup2 of the child; a copy above 2 keeps the three moves independent.
  std::array<int, 3> sources{in_fd, out_fd, err_fd};
  std::array<sys::unique_fd, 3> copies;
  for (int target = 0; target < 3; ++target) {
    int& fd = sources[target];
    if (fd >= 0 && fd < 3 && fd != target) {
      copies[target].reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
      if (!copies[target].valid()) return -1;
      fd = copies[target].get();
    }
  }

  spawn_setup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  setup.attr_ok = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  setup.actions_ok = true;

  // The program ignores SIGPIPE and may block signals; a tool must not
  // inherit either.
  sigset_t to_default, none;
  sigfillset(&to_default);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&passed_on, sig) == 1) sigdelset(&to_default, sig);
  }
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&setup.attr, &to_default);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  for (int target = 0; target < 3 && rc == 0; ++target) {
    // dup2 onto itself also clears close-on-exec in glibc's posix_spawn.
    if (sources[target] >= 0)
      rc = posix_spawn_file_actions_adddup2(&setup.actions, sources[target], target);
  }
  // Close-on-exec covers our own pipes; this also covers descriptors opened
  // by libraries that forgot the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) {
    errno = rc;
    return -1;
  }

  std::vector<std::string> arg_strings;
  arg_strings.reserve(args.size() + 1);
  arg_strings.push_back(base_name(program));
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(arg_strings.size() + 1);
  for (auto& arg : arg_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // glibc's posix_spawn waits for the exec, so a missing or unrunnable
  // program is reported here and leaves no child behind.
  pid_t pid = -1;
  const bool search_path = program.find('/') == std::string::npos;
  rc = search_path
           ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
           : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            int in_fd, int out_fd, int err_fd) {
  signals_blocked blocked;
  std::atomic<pid_t>* slot = free_slot();
  if (!slot) {
    errno = EAGAIN;
    return -1;
  }
  const pid_t pid = start_child(program, args, in_fd, out_fd, err_fd);
  if (pid > 0) slot->store(pid);
  return pid;
}

void pass_on_to_children(const sigset_t& signals) { passed_on = signals; }

void end_child(pid_t pid, std::chrono::milliseconds grace) noexcept {
  if (pid > 0 && still_ours(pid)) {
    // Ours and unreaped, so the number cannot have been given to another.
    const sys::unique_fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd ended{process.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (process.valid()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
      if (ready >= 0 || errno != EINTR) break;
    }
    // Nothing to an ended child: it only waits to be reaped.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  forget_child(pid);
}

void end_children() noexcept {
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.load();
    if (pid == 0) continue;
    pid_t got;
    do {
      got = ::waitpid(pid, nullptr, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // Still running, and unreaped, so the number is still that child's.
    if (got == 0) {
      ::kill(pid, SIGTERM);
    } else {
      slot.store(0);
    }
  }
  // Polled: a signal handler has nothing to wait on for several children at
  // once. 200 steps of 10 ms give a tool two seconds to end by itself.
  for (int n = 0; n < 200 && reap_ended_children(); ++n) ::poll(nullptr, 0, 10);
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.load();
    if (pid == 0) continue;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    slot.store(0);
  }
}

void tool_run::input::take_chunk() {
  // A read error ends the input too: there is nothing more to be had from it.
  std::array<char, read_chunk> buffer;
  const long n = sys::read_some(fd.get(), buffer.data(), buffer.size());
  if (n <= 0) {
    ended = true;
    return;
  }
  lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

tool_run::tool_run(tool_run&& other) noexcept { *this = std::move(other); }

tool_run& tool_run::operator=(tool_run&& other) noexcept {
  if (this == &other) return *this;
  release();
  program_ = std::move(other.program_);
  // The moved-from run must not wait for a child it no longer owns.
  pid_ = std::exchange(other.pid_, -1);
  has_err_ = std::exchange(other.has_err_, false);
  start_error_ = std::exchange(other.start_error_, 0);
  wait_status_ = std::exchange(other.wait_status_, std::nullopt);
  in_ = std::move(other.in_);
  out_ = std::exchange(other.out_, input{});
  err_ = std::exchange(other.err_, input{});
  return *this;
}

tool_run::~tool_run() { release(); }

void tool_run::release() {
  // Closing stdin and stdout first lets a tool still reading or writing end.
  in_.reset();
  out_.fd.reset();
  err_.fd.reset();
  if (pid_ > 0 && !wait_status_) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) wait_status_ = status;
    forget_child(pid_);
  }
}

tool_run start_run(const std::string& program, const std::vector<std::string>& args,
                   bool with_error_output) {
  tool_run run;
  run.program_ = program;
  run.has_err_ = with_error_output;

  sys::pipe_pair in, out, err;
  bool piped = sys::make_pipe(in) && sys::make_pipe(out) &&
               (!with_error_output || sys::make_pipe(err));
  pid_t pid = -1;
  if (piped)
    pid = spawn(program, args, in.read_end.get(), out.write_end.get(),
                with_error_output ? err.write_end.get() : -1);
  if (pid < 0) {
    run.start_error_ = errno;
    const std::string report = sys::errno_text("cannot start " + program, run.start_error_);
    // The caller reads this run like any other, so the report travels the
    // way the tool's own complaints would have.
    if (with_error_output && err.write_end.valid())
      sys::write_all(err.write_end.get(), report + "\n");
    else
      sys::write_all(STDERR_FILENO, "quorvfetch: " + report + "\n");
  }
  run.pid_ = pid;
  // Only the tool may hold these ends, or the reads below would never end.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  run.in_ = std::move(in.write_end);
  run.out_.fd = std::move(out.read_end);
  run.err_.fd = std::move(err.read_end);
  return run;
}

tool_run start_tool(const std::string& program, const std::vector<std::string>& args) {
  return start_run(program, args, false);
}

tool_run start_tool_with_error_output(const std::string& program,
                                      const std::vector<std::string>& args) {
  return start_run(program, args, true);
}

std::optional<std::string> read_line(tool_run& run, pipe_id which) {
  if (which == pipe_id::in) return std::nullopt;
  tool_run::input& wanted = which == pipe_id::out ? run.out_ : run.err_;
  tool_run::input& other = which == pipe_id::out ? run.err_ : run.out_;
  for (;;) {
    if (auto line = wanted.lines.next_line()) return line;
    if (!wanted.open()) return wanted.lines.finish();

    // Both pipes on one poll: a tool blocked writing the other one would
    // otherwise never finish this one.
    std::array<pollfd, 2> fds{};
    fds[0] = {wanted.fd.get(), POLLIN, 0};
    fds[1] = {other.fd.get(), POLLIN, 0};
    nfds_t count = other.open() ? 2 : 1;
    int ready;
    do {
      ready = ::poll(fds.data(), count, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      // poll only fails for want of memory; a plain read still makes progress.
      fds[0].revents = POLLIN;
      count = 1;
    }
    if (count == 2 && fds[1].revents != 0) other.take_chunk();
    if (fds[0].revents != 0) wanted.take_chunk();
  }
}

bool close_pipe(tool_run& run, pipe_id which) {
  if (which == pipe_id::in) {
    if (!run.in_.valid()) return false;
    run.in_.reset();
  } else {
    tool_run::input& pipe = which == pipe_id::out ? run.out_ : run.err_;
    if (!pipe.fd.valid()) return false;
    pipe.fd.reset();
    pipe.lines = line_splitter{};
  }
  if (run.out_.fd.valid() || run.in_.valid() || run.err_.fd.valid()) return false;
  run.release();
  return true;
}

}  // namespace proc
