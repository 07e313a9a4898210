#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

// Reads one chunk from fd into lines; false at the end of that input. A read
// error ends the input too: there is nothing more to be had from it.
bool take_chunk(int fd, line_splitter& lines) {
  std::array<char, read_chunk> buffer;
  const long n = sys::read_some(fd, buffer.data(), buffer.size());
  if (n <= 0) return false;
  lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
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
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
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
  out_ = std::move(other.out_);
  in_ = std::move(other.in_);
  err_ = std::move(other.err_);
  out_eof_ = std::exchange(other.out_eof_, false);
  err_eof_ = std::exchange(other.err_eof_, false);
  out_lines_ = std::exchange(other.out_lines_, line_splitter{});
  err_lines_ = std::exchange(other.err_lines_, line_splitter{});
  return *this;
}

tool_run::~tool_run() { release(); }

void tool_run::release() {
  // Closing stdin and stdout first lets a tool still reading or writing end.
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0 && !wait_status_) {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) wait_status_ = status;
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
  run.out_ = std::move(out.read_end);
  run.err_ = std::move(err.read_end);
  run.out_eof_ = !run.out_.valid();
  run.err_eof_ = !run.err_.valid();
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
  if (which == pipe_id::err) {
    for (;;) {
      if (auto line = run.err_lines_.next_line()) return line;
      if (run.err_eof_ || !run.err_.valid()) return run.err_lines_.finish();
      if (!take_chunk(run.err_.get(), run.err_lines_)) run.err_eof_ = true;
    }
  }

  for (;;) {
    if (auto line = run.out_lines_.next_line()) return line;
    if (run.out_eof_ || !run.out_.valid()) return run.out_lines_.finish();

    // Both pipes on one poll: a tool blocked writing its error output would
    // otherwise never finish its output.
    std::array<pollfd, 2> fds{};
    fds[0] = {run.out_.get(), POLLIN, 0};
    nfds_t count = 1;
    if (run.err_.valid() && !run.err_eof_) {
      fds[1] = {run.err_.get(), POLLIN, 0};
      count = 2;
    }
    int ready;
    do {
      ready = ::poll(fds.data(), count, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      // poll only fails for want of memory; a plain read still makes progress.
      fds[0].revents = POLLIN;
      count = 1;
    }
    if (count == 2 && fds[1].revents != 0) {
      if (!take_chunk(run.err_.get(), run.err_lines_)) run.err_eof_ = true;
    }
    if (fds[0].revents != 0) {
      if (!take_chunk(run.out_.get(), run.out_lines_)) run.out_eof_ = true;
    }
  }
}

bool close_pipe(tool_run& run, pipe_id which) {
  sys::unique_fd& fd = which == pipe_id::out ? run.out_ : which == pipe_id::in ? run.in_ : run.err_;
  if (!fd.valid()) return false;
  fd.reset();
  if (run.out_.valid() || run.in_.valid() || run.err_.valid()) return false;
  run.err_lines_ = line_splitter{};
  run.release();
  return true;
}

}  // namespace proc
