#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cfenv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "lifetime.h"
#include "line_cases.h"

namespace fs = std::filesystem;

namespace {

// As the program does: SIGPIPE ignored. SIGUSR1 blocked as well, so that a
// tool inheriting either shows in the tests below.
const bool program_signals = [] {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return true;
}();

const std::string emit_tool = QUORV_TOOL_EMIT;
const std::string list_fds_tool = QUORV_TOOL_LIST_FDS;
const std::string signal_state_tool = QUORV_TOOL_SIGNAL_STATE;
const std::string raise_signal_tool = QUORV_TOOL_RAISE_SIGNAL;
const std::string print_argv_tool = QUORV_TOOL_PRINT_ARGV;
const std::string stubborn_tool = QUORV_TOOL_STUBBORN;

class temp_dir {
 public:
  temp_dir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/proc_test.XXXXXX";
    if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, perms);
}

const fs::perms executable = fs::perms::owner_all;

std::vector<std::string> all_lines(proc::tool_run& run, proc::pipe_id which) {
  std::vector<std::string> lines;
  while (auto line = proc::read_line(run, which)) lines.push_back(std::move(*line));
  return lines;
}

// Closes every pipe and gives the status waitpid reported.
std::optional<int> finish(proc::tool_run& run) {
  proc::close_pipe(run, proc::pipe_id::in);
  proc::close_pipe(run, proc::pipe_id::out);
  proc::close_pipe(run, proc::pipe_id::err);
  return run.wait_status();
}

bool exited_ok(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// ---- lines through a real tool ----

class tool_lines : public testing::TestWithParam<line_case> {};

TEST_P(tool_lines, output_and_error_output_split_alike) {
  const auto& c = GetParam();
  temp_dir dir;
  const fs::path bytes = dir.path() / "bytes";
  write_file(bytes, c.bytes);
  auto run = proc::start_tool_with_error_output(emit_tool, {"-O", bytes, "-E", bytes});
  ASSERT_EQ(run.start_error(), 0);
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), c.lines);
  EXPECT_EQ(all_lines(run, proc::pipe_id::err), c.lines);
  // The end of the output stays the end.
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::out));
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::err));
  EXPECT_TRUE(exited_ok(finish(run)));
}

INSTANTIATE_TEST_SUITE_P(cases, tool_lines, testing::ValuesIn(line_cases()),
                         [](const auto& test) { return test.param.name; });

TEST(process, tool_that_prints_nothing) {
  auto run = proc::start_tool_with_error_output(emit_tool, {});
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::out));
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::err));
  EXPECT_TRUE(exited_ok(finish(run)));
}

// The caller reads the other pipe first while the tool fills this one.
class flood : public testing::TestWithParam<proc::pipe_id> {
 protected:
  // A stall would otherwise hang the test program; SIGALRM ends it.
  void SetUp() override { alarm(60); }
  void TearDown() override { alarm(0); }
};

TEST_P(flood, does_not_stall_the_pipe_read_first) {
  // Far more than a pipe holds, written before the one line on the other pipe.
  constexpr int count = 70000;
  const bool on_err = GetParam() == proc::pipe_id::err;
  const proc::pipe_id first = on_err ? proc::pipe_id::out : proc::pipe_id::err;
  auto run = proc::start_tool_with_error_output(
      emit_tool, {on_err ? "-L" : "-l", std::to_string(count), on_err ? "-o" : "-e", "done\n"});
  EXPECT_EQ(all_lines(run, first), std::vector<std::string>{"done"});
  const auto flooded = all_lines(run, GetParam());
  ASSERT_EQ(flooded.size(), static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) ASSERT_EQ(flooded[n], std::to_string(n) + " " + std::string(60, 'x'));
  EXPECT_TRUE(exited_ok(finish(run)));
}

INSTANTIATE_TEST_SUITE_P(pipes, flood, testing::Values(proc::pipe_id::out, proc::pipe_id::err),
                         [](const auto& test) {
                           return std::string(test.param == proc::pipe_id::out ? "output" : "error_output");
                         });

TEST(process, error_lines_held_then_read_directly_stay_in_order) {
  // "later" and "tail" come after stdout is closed, so they can only be read
  // from the pipe itself, after what was held.
  auto run = proc::start_tool_with_error_output(
      emit_tool, {"-e", "held\n", "-o", "out\n", "-c", "-s", "50", "-e", "later\n", "-e", "tail"});
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), std::vector<std::string>{"out"});
  EXPECT_EQ(all_lines(run, proc::pipe_id::err), (std::vector<std::string>{"held", "later", "tail"}));
  EXPECT_TRUE(exited_ok(finish(run)));
}

TEST(process, read_line_and_waitpid_survive_signals) {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: every blocking call sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  auto run = proc::start_tool_with_error_output(emit_tool, {"-s", "200", "-o", "late\n", "-s", "100"});
  const auto out = all_lines(run, proc::pipe_id::out);
  const auto status = finish(run);

  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(out, std::vector<std::string>{"late"});
  EXPECT_TRUE(exited_ok(status));
}

// ---- starting: names and arguments ----

class tool_argv : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(tool_argv, reach_the_tool_unchanged) {
  auto run = proc::start_tool(print_argv_tool, GetParam());
  std::vector<std::string> expected{fs::path(print_argv_tool).filename()};
  expected.insert(expected.end(), GetParam().begin(), GetParam().end());
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), expected);
  EXPECT_TRUE(exited_ok(finish(run)));
}

INSTANTIATE_TEST_SUITE_P(
    vectors, tool_argv,
    testing::Values(std::vector<std::string>{}, std::vector<std::string>{""},
                    std::vector<std::string>{"", "", "x", ""},
                    std::vector<std::string>{"two words", "  lead and trail  ", "\ttab"},
                    std::vector<std::string>{"\"double\"", "'single'", "it's", "\"", "'"},
                    std::vector<std::string>{"$HOME", "*", "a\\b", ";|&", "$(true)", "`x`"}));

// Runs in a fresh working directory with a PATH entry of its own; both are
// put back afterwards.
class name_lookup : public testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    if (const char* path = getenv("PATH")) old_path_ = path;
    fs::create_directories(dir_.path() / "cwd");
    fs::current_path(dir_.path() / "cwd");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
  }
  void put_on_path(const fs::path& entry) {
    setenv("PATH", (entry.string() + ":" + old_path_).c_str(), 1);
  }
  static std::string script(const std::string& says) { return "#!/bin/sh\necho " + says + "\n"; }

  temp_dir dir_;
  fs::path old_cwd_;
  std::string old_path_;
};

TEST_F(name_lookup, relative_name_is_taken_against_the_working_directory) {
  write_file(dir_.path() / "cwd/bin/x", script("cwd"), executable);
  // A PATH search for "bin/x" or "x" would find these instead.
  write_file(dir_.path() / "onpath/bin/x", script("path"), executable);
  write_file(dir_.path() / "onpath/x", script("path"), executable);
  put_on_path(dir_.path() / "onpath");

  auto run = proc::start_tool("bin/x", {});
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), std::vector<std::string>{"cwd"});
  EXPECT_TRUE(exited_ok(finish(run)));
  auto dotted = proc::start_tool("./bin/x", {});
  EXPECT_EQ(all_lines(dotted, proc::pipe_id::out), std::vector<std::string>{"cwd"});
  EXPECT_TRUE(exited_ok(finish(dotted)));
}

TEST_F(name_lookup, bare_name_is_looked_up_on_path_not_the_working_directory) {
  write_file(dir_.path() / "cwd/x", script("cwd"), executable);
  write_file(dir_.path() / "onpath/x", script("path"), executable);
  put_on_path(dir_.path() / "onpath");

  auto run = proc::start_tool("x", {});
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), std::vector<std::string>{"path"});
  EXPECT_TRUE(exited_ok(finish(run)));
}

TEST(process, df_is_found_on_path) {
  auto run = proc::start_tool_with_error_output("df", {"-P", "/"});
  ASSERT_EQ(run.start_error(), 0);
  const auto out = all_lines(run, proc::pipe_id::out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].rfind("Filesystem", 0), 0u) << out[0];
  EXPECT_TRUE(exited_ok(finish(run)));
}

// ---- programs that cannot start ----

struct missing_case {
  std::string name;
  std::string program;  // "@" stands for the test's temporary directory
  int error;
};

void PrintTo(const missing_case& c, std::ostream* os) { *os << c.program; }

class missing_program : public testing::TestWithParam<missing_case> {
 protected:
  std::string program() const {
    std::string p = GetParam().program;
    if (p[0] == '@') p = dir_.path().string() + p.substr(1);
    return p;
  }
  void SetUp() override {
    write_file(dir_.path() / "not_executable", script_text, fs::perms::owner_read | fs::perms::owner_write);
  }
  static constexpr const char* script_text = "#!/bin/sh\necho ran\n";
  temp_dir dir_;
};

TEST_P(missing_program, report_arrives_on_error_output) {
  auto run = proc::start_tool_with_error_output(program(), {"arg"});
  EXPECT_EQ(run.start_error(), GetParam().error);
  EXPECT_EQ(run.pid(), -1);
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::out));
  EXPECT_EQ(all_lines(run, proc::pipe_id::err),
            std::vector<std::string>{"cannot start " + program() + ": " + std::strerror(GetParam().error)});
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::in));
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::out));
  EXPECT_TRUE(proc::close_pipe(run, proc::pipe_id::err));
  EXPECT_FALSE(run.wait_status());
}

TEST_P(missing_program, report_goes_to_the_program_stderr) {
  temp_dir capture;
  const fs::path file = capture.path() / "stderr";
  const int saved = dup(STDERR_FILENO);
  const int into = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(into, 0);
  dup2(into, STDERR_FILENO);
  close(into);
  auto run = proc::start_tool(program(), {"arg"});
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::stringstream written;
  written << std::ifstream(file).rdbuf();
  EXPECT_EQ(written.str(),
            "quorvfetch: cannot start " + program() + ": " + std::strerror(GetParam().error) + "\n");
  EXPECT_EQ(run.start_error(), GetParam().error);
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::out));
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::err));
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::out));
  EXPECT_TRUE(proc::close_pipe(run, proc::pipe_id::in));
  EXPECT_FALSE(run.wait_status());
}

TEST_P(missing_program, spawn_fails_and_leaves_no_child) {
  errno = 0;
  EXPECT_EQ(proc::spawn(program(), {}, -1, -1, -1), -1);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(
    cases, missing_program,
    testing::Values(missing_case{"absolute", "/nonexistent/quorv-tool", ENOENT},
                    missing_case{"relative", "no/such/quorv-tool", ENOENT},
                    missing_case{"not_on_path", "quorv-no-such-tool", ENOENT},
                    missing_case{"not_executable", "@/not_executable", EACCES},
                    missing_case{"directory", "@", EACCES}),
    [](const auto& test) { return test.param.name; });

// ---- what a tool inherits ----

TEST(process, tool_holds_exactly_fds_0_1_2) {
  // A descriptor without close-on-exec and another run's pipes are both open
  // while the tool starts.
  sys::unique_fd plain(open("/dev/null", O_RDONLY));
  ASSERT_TRUE(plain.valid());
  auto other = proc::start_tool_with_error_output("cat", {});
  const std::vector<std::string> expected{"0", "1", "2"};
  auto with_err = proc::start_tool_with_error_output(list_fds_tool, {});
  EXPECT_EQ(all_lines(with_err, proc::pipe_id::out), expected);
  auto without_err = proc::start_tool(list_fds_tool, {});
  EXPECT_EQ(all_lines(without_err, proc::pipe_id::out), expected);
  EXPECT_TRUE(exited_ok(finish(with_err)));
  EXPECT_TRUE(exited_ok(finish(without_err)));
  EXPECT_TRUE(exited_ok(finish(other)));
}

TEST(process, tool_starts_with_default_signals_and_empty_mask) {
  // The test process itself ignores SIGPIPE and blocks SIGUSR1.
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  ASSERT_EQ(pipe_action.sa_handler, SIG_IGN);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  ASSERT_EQ(sigismember(&mask, SIGUSR1), 1);

  auto run = proc::start_tool(signal_state_tool, {});
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), (std::vector<std::string>{"blocked:", "ignored:"}));
  EXPECT_TRUE(exited_ok(finish(run)));
}

TEST(process, tool_keeps_the_ignored_signals_passed_on) {
  // The test process ignores SIGPIPE already (above) and these for a while.
  const std::set<int> ignored_here{SIGHUP, SIGINT, SIGQUIT, SIGUSR2};
  std::map<int, struct sigaction> before;
  for (int sig : ignored_here) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(sig, &ignore, &before[sig]);
  }
  struct test_case {
    std::set<int> passed_on;
    const char* ignored;  // as the tool sees it
  } table[] = {
      {{SIGHUP, SIGINT}, "ignored: 1 2"},
      {{SIGQUIT, SIGPIPE, SIGUSR2}, "ignored: 3 12 13"},
      // Not ignored here (only blocked): at its default.
      {{SIGUSR1}, "ignored:"},
      {{}, "ignored:"},
  };
  for (const test_case& c : table) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : c.passed_on) sigaddset(&set, sig);
    proc::pass_on_to_children(set);
    auto run = proc::start_tool(signal_state_tool, {});
    EXPECT_EQ(all_lines(run, proc::pipe_id::out), (std::vector<std::string>{"blocked:", c.ignored}));
    EXPECT_TRUE(exited_ok(finish(run)));
  }
  sigset_t none;
  sigemptyset(&none);
  proc::pass_on_to_children(none);
  for (auto& [sig, action] : before) sigaction(sig, &action, nullptr);
}

// Started with some signals ignored, the program's tool sees which; exits 0
// if those are the ones handed on.
[[noreturn]] void hand_on_and_check() {
  for (int sig : {SIGHUP, SIGQUIT, SIGTERM, SIGSEGV, SIGCHLD, SIGRTMIN + 1}) signal(sig, SIG_IGN);
  lifetime::start_up();
  auto run = proc::start_tool(signal_state_tool, {});
  const auto lines = all_lines(run, proc::pipe_id::out);
  const std::string wanted = "ignored: 1 3 13 " + std::to_string(SIGRTMIN + 1);
  const bool as_wanted = lines.size() == 2 && lines[1] == wanted;
  if (!as_wanted) std::fprintf(stderr, "%s\n", lines.size() == 2 ? lines[1].c_str() : "?");
  _exit(as_wanted && exited_ok(finish(run)) ? 0 : 1);
}

TEST(process, start_up_hands_on_what_the_program_came_with_ignored) {
  // In a child of its own: the start-up changes the test program's signals.
  // SIGPIPE came ignored too (above); SIGTERM, SIGSEGV and SIGCHLD are taken back.
  EXPECT_EXIT(hand_on_and_check(), testing::ExitedWithCode(0), "");
}

class killed_tool : public testing::TestWithParam<int> {};

TEST_P(killed_tool, wait_status_shows_the_signal) {
  // SIGPIPE and SIGUSR1 only kill if the tool did not inherit the test
  // process's disposition and mask.
  auto run = proc::start_tool(raise_signal_tool, {std::to_string(GetParam())});
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::out));
  const auto status = finish(run);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
  EXPECT_EQ(WTERMSIG(*status), GetParam());
}

INSTANTIATE_TEST_SUITE_P(signals, killed_tool, testing::Values(SIGTERM, SIGKILL, SIGPIPE, SIGUSR1),
                         [](const auto& test) { return std::string(sigabbrev_np(test.param)); });

TEST(process, tool_writing_to_a_closed_output_gets_sigpipe) {
  temp_dir dir;
  write_file(dir.path() / "big", std::string(1 << 20, 'z'));
  auto run = proc::start_tool(emit_tool, {"-O", (dir.path() / "big").string()});
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::out));
  EXPECT_TRUE(proc::close_pipe(run, proc::pipe_id::in));
  ASSERT_TRUE(run.wait_status());
  ASSERT_TRUE(WIFSIGNALED(*run.wait_status()));
  EXPECT_EQ(WTERMSIG(*run.wait_status()), SIGPIPE);
}

// ---- closing and reaping ----

bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

TEST(process, last_close_waits_and_leaves_no_zombie) {
  // The error line arrives while read_line waits on the output, so it is held.
  auto run = proc::start_tool_with_error_output(emit_tool, {"-e", "unread\n", "-s", "100", "-o", "x\n"});
  ASSERT_GT(run.pid(), 0);
  EXPECT_EQ(proc::read_line(run, proc::pipe_id::out), "x");
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::out));
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::out));  // each pipe once
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::in));
  EXPECT_FALSE(run.wait_status());
  EXPECT_TRUE(proc::close_pipe(run, proc::pipe_id::err));
  ASSERT_TRUE(run.wait_status());
  EXPECT_TRUE(reaped(run.pid()));
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::err));
  // Held error output goes with the last close.
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::err));
}

TEST(process, exit_code_is_kept) {
  auto run = proc::start_tool(emit_tool, {"-bogus", "x"});
  const auto status = finish(run);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

TEST(process, closing_a_pipe_drops_what_was_held_of_it) {
  // "held" arrives while the output is read; once its pipe is closed it is gone.
  auto run = proc::start_tool_with_error_output(emit_tool, {"-e", "held\n", "-s", "100", "-o", "x\n"});
  EXPECT_EQ(all_lines(run, proc::pipe_id::out), std::vector<std::string>{"x"});
  EXPECT_FALSE(proc::close_pipe(run, proc::pipe_id::err));
  EXPECT_FALSE(proc::read_line(run, proc::pipe_id::err));
  EXPECT_TRUE(exited_ok(finish(run)));
}

TEST(process, destroying_an_open_run_reaps_the_tool) {
  pid_t pid;
  {
    // cat waits on its input until the run closes it.
    auto run = proc::start_tool("cat", {});
    pid = run.pid();
    ASSERT_GT(pid, 0);
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(process, moved_run_keeps_the_tool) {
  auto first = proc::start_tool(emit_tool, {"-s", "50", "-o", "a\nb\n"});
  const pid_t pid = first.pid();
  std::optional<proc::tool_run> moved;
  moved.emplace(std::move(first));
  // The moved-from run must neither wait for nor reap the tool.
  first = proc::tool_run();
  EXPECT_EQ(moved->pid(), pid);
  EXPECT_EQ(all_lines(*moved, proc::pipe_id::out), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(exited_ok(finish(*moved)));

  // Assigning over a live run reaps the tool it had.
  auto target = proc::start_tool("cat", {});
  const pid_t old = target.pid();
  target = proc::start_tool(emit_tool, {"-o", "c\n"});
  EXPECT_TRUE(reaped(old));
  EXPECT_EQ(all_lines(target, proc::pipe_id::out), std::vector<std::string>{"c"});
  EXPECT_TRUE(exited_ok(finish(target)));
}

// ---- the program's end ----

TEST(process, end_children_ends_and_reaps_every_child) {
  // cat ends at SIGTERM; stubborn -t ignores it and needs SIGKILL; the third
  // is started by spawn alone, as the Tk shell is.
  auto waiting = proc::start_tool("cat", {});
  auto stubborn = proc::start_tool_with_error_output(stubborn_tool, {"-t"});
  // Read first while the tool fills its output.
  ASSERT_EQ(proc::read_line(stubborn, proc::pipe_id::err), "started " + std::to_string(stubborn.pid()));
  sys::pipe_pair input;
  ASSERT_TRUE(sys::make_pipe(input));
  const pid_t plain = proc::spawn("cat", {}, input.read_end.get(), -1, -1);
  ASSERT_GT(plain, 0);

  proc::end_children();
  EXPECT_TRUE(reaped(waiting.pid()));
  EXPECT_TRUE(reaped(stubborn.pid()));
  EXPECT_TRUE(reaped(plain));
  // The runs find their tools gone: closing does not wait, and gives no status.
  EXPECT_FALSE(finish(waiting));
  EXPECT_FALSE(finish(stubborn));
}

TEST(process, spawn_refuses_more_children_than_it_can_end) {
  std::vector<proc::tool_run> runs;
  for (int n = 0; n < proc::max_children; ++n) {
    runs.push_back(proc::start_tool("cat", {}));
    ASSERT_EQ(runs.back().start_error(), 0) << n;
  }
  auto one_more = proc::start_tool_with_error_output("cat", {});
  EXPECT_EQ(one_more.start_error(), EAGAIN);
  EXPECT_EQ(all_lines(one_more, proc::pipe_id::err),
            std::vector<std::string>{std::string("cannot start cat: ") + std::strerror(EAGAIN)});
  // A child reaped frees its place.
  runs.pop_back();
  auto again = proc::start_tool(emit_tool, {"-o", "room\n"});
  EXPECT_EQ(all_lines(again, proc::pipe_id::out), std::vector<std::string>{"room"});
  EXPECT_TRUE(exited_ok(finish(again)));
}

TEST(process, end_child_gives_a_moment_then_kills_and_reaps) {
  // cat ends at the end of its input, well within its moment.
  sys::pipe_pair input;
  ASSERT_TRUE(sys::make_pipe(input));
  const pid_t ending = proc::spawn("cat", {}, input.read_end.get(), -1, -1);
  ASSERT_GT(ending, 0);
  input = sys::pipe_pair{};
  const auto started = std::chrono::steady_clock::now();
  proc::end_child(ending, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(reaped(ending));

  // stubborn -t ignores its input's end and SIGTERM alike.
  auto stubborn = proc::start_tool_with_error_output(stubborn_tool, {"-t"});
  ASSERT_EQ(proc::read_line(stubborn, proc::pipe_id::err), "started " + std::to_string(stubborn.pid()));
  proc::end_child(stubborn.pid(), std::chrono::milliseconds(50));
  EXPECT_TRUE(reaped(stubborn.pid()));
  EXPECT_FALSE(finish(stubborn));

  // Reaped by someone else first: nothing to wait for.
  ASSERT_TRUE(sys::make_pipe(input));
  const pid_t reaped_here = proc::spawn("cat", {}, input.read_end.get(), -1, -1);
  ASSERT_GT(reaped_here, 0);
  input = sys::pipe_pair{};
  ASSERT_EQ(waitpid(reaped_here, nullptr, 0), reaped_here);
  const auto again = std::chrono::steady_clock::now();
  proc::end_child(reaped_here, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(30));
}

// How the program may end against its will, and the signal it then ends by.
struct fatal_end {
  const char* name;
  void (*end)();
  int signal;
  const char* message;  // on its stderr
};

void PrintTo(const fatal_end& e, std::ostream* os) { *os << e.name; }

[[noreturn]] void throw_nobody_catches() { throw std::runtime_error("nobody catches this"); }

volatile bool deeper = true;

[[gnu::noinline]] int overflow_the_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return deeper ? overflow_the_stack(depth + 1) + frame[0] : frame[0];
}

void write_to_a_page_that_allows_none() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
}

void divide_by_zero() {
  feenableexcept(FE_DIVBYZERO);
  volatile double zero = 0;
  volatile double quotient = 1 / zero;
  (void)quotient;
}

const fatal_end fatal_ends[] = {
    // Out of a noexcept call, as from a callback nobody guards: no
    // unwinding, so no destructor waits for the tool.
    {"uncaught_exception", [] { []() noexcept { throw_nobody_catches(); }(); }, SIGABRT,
     "nobody catches this"},
    {"bad_write", write_to_a_page_that_allows_none, SIGSEGV, ""},
    {"stack_overflow", [] { overflow_the_stack(0); }, SIGSEGV, ""},
    {"trap", [] { __builtin_trap(); }, SIGILL, ""},
    {"abort", [] { std::abort(); }, SIGABRT, ""},
    {"division_by_zero", divide_by_zero, SIGFPE, ""},
};

// A test that crashes on purpose leaves no core file in the build tree.
void no_core_files() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

class program_crash : public testing::TestWithParam<fatal_end> {};

TEST_P(program_crash, ends_the_children_first_and_keeps_its_signal) {
  // The tool's pid comes back from the dying child on a pipe. stubborn runs
  // until it is killed, even with nobody left to read it.
  sys::pipe_pair report;
  ASSERT_TRUE(sys::make_pipe(report));
  EXPECT_EXIT(
      {
        no_core_files();
        lifetime::start_up();
        auto run = proc::start_tool_with_error_output(stubborn_tool, {});
        sys::write_all(report.write_end.get(), std::to_string(run.pid()) + "\n");
        proc::read_line(run, proc::pipe_id::err);
        GetParam().end();
        _exit(0);
      },
      testing::KilledBySignal(GetParam().signal), GetParam().message);
  report.write_end.reset();
  char text[32] = {};
  ASSERT_GT(sys::read_some(report.read_end.get(), text, sizeof text - 1), 0);
  const pid_t tool = static_cast<pid_t>(std::atol(text));
  ASSERT_GT(tool, 0);
  const bool tool_gone = kill(tool, 0) != 0 && errno == ESRCH;
  EXPECT_TRUE(tool_gone) << "tool " << tool << " outlived the program";
  if (!tool_gone) kill(tool, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(ends, program_crash, testing::ValuesIn(fatal_ends),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(process, exit_status_is_seen_when_the_program_came_with_sigchld_ignored) {
  // In a child of its own: the start-up changes the test program's signals.
  EXPECT_EXIT(
      {
        signal(SIGCHLD, SIG_IGN);
        lifetime::start_up();
        auto run = proc::start_tool(emit_tool, {"-o", "x\n", "-bogus", "x"});
        all_lines(run, proc::pipe_id::out);
        const auto status = finish(run);
        _exit(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : 99);
      },
      testing::ExitedWithCode(2), "");
}

}  // namespace
