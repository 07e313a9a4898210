// The whole program as the user's session ends it: by a signal, or by losing
// its Tk shell, while a tool runs; nothing it started may be left running.
// The signals it sets up, whatever it was started with, and the descriptors
// it starts without. And the Tk shell started again and again.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "process.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;

namespace {

const std::string stubborn_tool = helper_dir() + "/test_tool_stubborn";

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Whether process pid, a child of ours or not, ends within `limit`.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready == 1;
}

// The signals a process ignores ("SigIgn") or catches ("SigCgt"), as the
// kernel shows them, but those the C library keeps for itself.
std::set<int> signal_set(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::set<int> set;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    for (int sig = 1; sig <= 64; ++sig) {
      if ((mask & (1ULL << (sig - 1))) && (sig < 32 || sig >= SIGRTMIN)) set.insert(sig);
    }
  }
  return set;
}

std::string names(const std::set<int>& signals) {
  std::string text;
  for (int sig : signals) {
    const char* name = sigabbrev_np(sig);
    text += " " + (name ? std::string(name) : std::to_string(sig));
  }
  return text;
}

// Every signal that ends a process by default and can be caught.
std::set<int> ending_signals() {
  std::set<int> set{SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,
                    SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM,   SIGSTKFLT,
                    SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF, SIGIO, SIGPWR,    SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) set.insert(sig);
  return set;
}

std::set<int> without(std::set<int> set, const std::set<int>& taken) {
  for (int sig : taken) set.erase(sig);
  return set;
}

// The numbers joined by commas, as test_tool_launch takes them; "-" for none.
std::string listed(const std::set<int>& numbers) {
  std::string list;
  for (int n : numbers) list += (list.empty() ? "" : ",") + std::to_string(n);
  return list.empty() ? "-" : list;
}

// Tcl that runs `script` once the window is built, from the shell's loop.
std::string once_window_is_built(const std::string& script) {
  return "proc ::test_when_built {} {\n"
         "  if {[winfo exists .entry] && [.entry get] eq {pick a dir :^)}} {\n"
         "    " + script + "\n"
         "  } else {\n"
         "    after 20 ::test_when_built\n"
         "  }\n"
         "}\n"
         "after 20 ::test_when_built\n";
}

class Lifetime : public ::testing::Test {
 protected:
  // Starts quorvfetch_at in a process group of its own, with the signals
  // `ignored` ignored and the descriptors `closed` closed from the start.
  // HOME/.wishrc is `wishrc` after a line that makes the Tk shell say
  // "shell <pid>" on stderr and write its pid to shell.pid.
  void launch(const std::set<int>& ignored, const std::set<int>& closed,
              const std::string& wishrc) {
    write_file(rt.home() + "/.wishrc",
               "puts stderr \"shell [pid]\"\n"
               "set f [open {" + rt.root() + "/shell.pid} w]; puts $f [pid]; close $f\n" +
                   wishrc);
    program = proc::start_tool_with_error_output(
        helper_dir() + "/test_tool_launch",
        {listed(ignored), listed(closed), helper_dir() + "/quorvfetch_at", rt.tempdir()});
    ASSERT_GT(program.pid(), 0);
  }

  // As launch with nothing closed; with press_install the shell presses New
  // Install once the window is built. Reads the shell's pid.
  void start(const std::set<int>& ignored, bool press_install, const std::string& wishrc = "") {
    launch(ignored, {}, (press_install ? once_window_is_built(".button1 invoke") : "") + wishrc);
    shell = pid_after("shell ");
  }

  // bin/aria2c runs until it is killed; with ignore_term it ignores SIGTERM.
  void install_agent(bool ignore_term, const std::string& watched = "") {
    std::string script = rt.root() + "/stubborn-agent";
    write_file(script, "#!/bin/sh\nexec '" + stubborn_tool + "'" + (ignore_term ? " -t" : "") +
                           (watched.empty() ? "" : " -w '" + watched + "'") + "\n");
    chmod(script.c_str(), 0755);
    rt.install_tool("aria2c", script);
  }

  // Reads the program's stderr (the shell's and the agent's too) up to a line
  // that begins with prefix; the number after it.
  pid_t pid_after(const std::string& prefix) {
    std::string line = line_starting(prefix);
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line.substr(prefix.size())));
  }

  std::string line_starting(const std::string& prefix) {
    while (std::optional<std::string> line = proc::read_line(program, proc::pipe_id::err)) {
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    ADD_FAILURE() << "the program's stderr ended before a line \"" << prefix << "...\"";
    return "";
  }

  // Waits for the program's end; its status. A program that has not ended
  // within the minute is killed with all it started, and the test fails.
  int finish() {
    if (!ends_within(program.pid(), std::chrono::seconds(60))) {
      ADD_FAILURE() << "the program did not end";
      kill(-program.pid(), SIGKILL);
    }
    proc::close_pipe(program, proc::pipe_id::out);
    proc::close_pipe(program, proc::pipe_id::in);
    proc::close_pipe(program, proc::pipe_id::err);
    return program.wait_status().value_or(-1);
  }

  // Checks that pid is no longer running, and kills it if it is, so that a
  // failing test leaves nothing behind either.
  void expect_gone(pid_t pid, const char* what) {
    if (pid <= 0) return;
    EXPECT_TRUE(gone(pid)) << what << " " << pid << " outlived the program";
    if (!gone(pid)) kill(pid, SIGKILL);
  }

  // A program left running by a failure goes, with all it started.
  void TearDown() override {
    if (program.pid() > 0 && !program.wait_status()) kill(-program.pid(), SIGKILL);
  }

  // A hang fails the test program instead of stalling it.
  struct deadline {
    deadline() { alarm(110); }
    ~deadline() { alarm(0); }
  } hang_guard;
  runtime rt;
  proc::tool_run program;
  pid_t shell = -1;
};

TEST_F(Lifetime, SignalDuringAToolRunEndsToolShellAndProgram) {
  struct test_case {
    const char* what;
    std::set<int> ignored;  // at the program's start
    bool agent_ignores_term;
    std::vector<int> sent;
    int ends_by;
  } table[] = {
      {"SIGTERM", {}, false, {SIGTERM}, SIGTERM},
      {"SIGHUP", {}, false, {SIGHUP}, SIGHUP},
      {"SIGINT", {}, false, {SIGINT}, SIGINT},
      {"SIGQUIT", {}, false, {SIGQUIT}, SIGQUIT},
      {"SIGUSR1", {}, false, {SIGUSR1}, SIGUSR1},
      {"SIGALRM", {}, false, {SIGALRM}, SIGALRM},
      {"a real-time signal", {}, false, {SIGRTMIN + 2}, SIGRTMIN + 2},
      // As the program's own crash would: a core dump stays one.
      {"SIGSEGV", {}, false, {SIGSEGV}, SIGSEGV},
      {"agent that ignores SIGTERM", {}, true, {SIGTERM}, SIGTERM},
      // Taken in order: had the first signal counted, the program would end by it.
      {"SIGINT came ignored", {SIGINT}, false, {SIGINT, SIGTERM}, SIGTERM},
      {"SIGHUP came ignored", {SIGHUP}, false, {SIGHUP, SIGTERM}, SIGTERM},
      {"SIGQUIT came ignored", {SIGQUIT}, false, {SIGQUIT, SIGTERM}, SIGTERM},
      {"SIGTERM came ignored", {SIGTERM}, false, {SIGTERM}, SIGTERM},
  };
  for (const test_case& c : table) {
    SCOPED_TRACE(c.what);
    install_agent(c.agent_ignores_term);
    start(c.ignored, true);
    const pid_t agent = pid_after("started ");
    ASSERT_GT(agent, 0);
    for (int sig : c.sent) kill(program.pid(), sig);
    const int status = finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ends_by) << "status " << status;
    expect_gone(agent, "the agent");
    expect_gone(shell, "the Tk shell");
  }
}

// As a terminal sends a hang-up or a Ctrl-C to its foreground job: to the
// whole process group, the program's children too.
TEST_F(Lifetime, HangUpAndInterruptToTheGroupSpareAProgramStartedIgnoringThem) {
  // Made once the signals have been sent: whoever says so after seeing it lived through them.
  const std::string sent = rt.root() + "/sent";
  install_agent(false, sent);
  start({SIGHUP, SIGINT}, true,
        "proc ::test_watch {} {\n"
        "  if {[file exists {" + sent + "}]} {\n"
        "    puts stderr {shell still running}\n"
        "  } else {\n"
        "    after 20 ::test_watch\n"
        "  }\n"
        "}\n"
        "after 20 ::test_watch\n");
  const pid_t agent = pid_after("started ");
  ASSERT_GT(agent, 0);
  for (int sig : {SIGHUP, SIGINT}) ASSERT_EQ(kill(-program.pid(), sig), 0) << sigabbrev_np(sig);
  write_file(sent, "");
  std::set<std::string> wanted{"shell still running", "still running " + std::to_string(agent)};
  while (!wanted.empty()) {
    std::optional<std::string> line = proc::read_line(program, proc::pipe_id::err);
    if (!line) break;
    wanted.erase(*line);
  }
  for (const std::string& line : wanted) ADD_FAILURE() << "no line \"" << line << "\"";
  kill(program.pid(), SIGTERM);
  const int status = finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  expect_gone(agent, "the agent");
  expect_gone(shell, "the Tk shell");
}

TEST_F(Lifetime, LostShellDuringAToolRunEndsTheToolAndStatusOne) {
  install_agent(false);
  start({}, true);
  const pid_t agent = pid_after("started ");
  ASSERT_GT(agent, 0);
  ASSERT_GT(shell, 0);
  kill(shell, SIGKILL);
  // The agent's next line finds the shell gone.
  EXPECT_NE(line_starting("quorvfetch: "), "");
  const int status = finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  expect_gone(agent, "the agent");
}

TEST_F(Lifetime, SignalsAsTheProgramRunsWhateverItCameWith) {
  const std::set<int> all = ending_signals();
  const int rt_signal = SIGRTMIN + 5;
  struct test_case {
    std::set<int> came_ignored;
    std::set<int> caught, ignored;  // by the program
    std::set<int> shell_ignores;    // the Tk shell's own SIGPIPE aside
  } table[] = {
      {{}, all, {SIGPIPE}, {}},
      // Ignored, SIGCHLD would leave no exit status to any tool.
      {{SIGCHLD}, all, {SIGPIPE}, {}},
      {{SIGINT}, without(all, {SIGINT}), {SIGPIPE, SIGINT}, {SIGINT}},
      {{SIGHUP, SIGINT}, without(all, {SIGHUP, SIGINT}), {SIGPIPE, SIGHUP, SIGINT}, {SIGHUP, SIGINT}},
      // A job started in the background by a shell.
      {{SIGINT, SIGQUIT}, without(all, {SIGINT, SIGQUIT}), {SIGPIPE, SIGINT, SIGQUIT},
       {SIGINT, SIGQUIT}},
      {{SIGUSR1, rt_signal, SIGWINCH}, without(all, {SIGUSR1, rt_signal}),
       {SIGPIPE, SIGUSR1, rt_signal, SIGWINCH}, {SIGUSR1, rt_signal, SIGWINCH}},
      // SIGTERM ends the program, and a crash ends it whatever was ignored.
      {{SIGTERM, SIGPIPE, SIGSEGV, SIGABRT}, all, {SIGPIPE}, {}},
  };
  for (const test_case& c : table) {
    SCOPED_TRACE("started ignoring" + names(c.came_ignored));
    start(c.came_ignored, false);
    ASSERT_GT(shell, 0);
    // The handlers are in place before the shell starts.
    const std::set<int> caught = signal_set(program.pid(), "SigCgt");
    const std::set<int> ignored = signal_set(program.pid(), "SigIgn");
    EXPECT_EQ(caught, c.caught) << "caught:" << names(caught);
    EXPECT_EQ(ignored, c.ignored) << "ignored:" << names(ignored);
    const std::set<int> shell_ignores = without(signal_set(shell, "SigIgn"), {SIGPIPE});
    EXPECT_EQ(shell_ignores, c.shell_ignores) << "the shell ignores:" << names(shell_ignores);
    // With no tool running the shell goes too.
    kill(program.pid(), SIGTERM);
    const int status = finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    expect_gone(shell, "the Tk shell");
  }
}

// Started with standard descriptors closed, as `quorvfetch <&- 2>&-` does:
// a pipe that took one of their numbers would get the program's reports.
class ClosedAtStart : public Lifetime, public ::testing::WithParamInterface<std::set<int>> {};

TEST_P(ClosedAtStart, BrowseWithAMissingAgentEndsAndACloseEndsTheProgram) {
  rt.remove_tool("aria2c");
  const std::string dir = rt.home() + "/sourcemods";
  make_dirs(dir);
  const std::string box = rt.root() + "/box";
  // Browse, the chooser's answer, and once the box has the detection's
  // line, the box's text in a file and a window close.
  launch({}, GetParam(),
         once_window_is_built("after 20 ::test_answer; .button0 invoke") +
             "proc ::test_answer {} {\n"
             "  if {[winfo exists .__tk_choosedir] && [winfo ismapped .__tk_choosedir]} {\n"
             "    set ::tk::Priv(selectFilePath) {" + dir + "}\n"
             "    after 20 ::test_when_browsed\n"
             "  } else {\n"
             "    after 20 ::test_answer\n"
             "  }\n"
             "}\n"
             "proc ::test_when_browsed {} {\n"
             "  set text [.statusbox get 1.0 end-1c]\n"
             "  if {[string first {quorv installation:} $text] < 0} {\n"
             "    after 20 ::test_when_browsed\n"
             "    return\n"
             "  }\n"
             "  set f [open {" + box + "} w]; puts -nonewline $f $text; close $f\n"
             "  eval [wm protocol . WM_DELETE_WINDOW]\n"
             "}\n");
  const int status = finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string rest = "latest version unknown?\nquorv installation: not found\n";
  const std::string text = file_exists(box) ? read_file(box) : "(no box)";
  EXPECT_TRUE(text == "Free space check: Passed\n" + rest ||
              text == "Free space check: Failed?\n at least 20gb needed!\n" + rest)
      << text;
  ASSERT_TRUE(file_exists(rt.root() + "/shell.pid"));
  const pid_t shell_pid = static_cast<pid_t>(std::stol(read_file(rt.root() + "/shell.pid")));
  EXPECT_TRUE(ends_within(shell_pid, std::chrono::seconds(10))) << "the Tk shell " << shell_pid;
}

INSTANTIATE_TEST_SUITE_P(descriptors, ClosedAtStart,
                         ::testing::Values(std::set<int>{0}, std::set<int>{1}, std::set<int>{2},
                                           std::set<int>{0, 2}, std::set<int>{1, 2},
                                           std::set<int>{0, 1, 2}),
                         [](const auto& param_info) {
                           std::string name = "closed";
                           for (int fd : param_info.param) name += "_" + std::to_string(fd);
                           return name;
                         });

// Each start of the Tk shell ends the one before, however often; also when
// someone else (as the tests' stop_app does) has reaped that one already.
TEST(Shell, EachStartEndsAndReapsTheShellBefore) {
  runtime rt;
  pid_t before = -1;
  for (int n = 0; n <= proc::max_children + 1; ++n) {
    SCOPED_TRACE("start " + std::to_string(n));
    if (n % 8 == 7) {
      kill(before, SIGKILL);
      waitpid(before, nullptr, 0);
    }
    tk::start("bin/tclkit");
    const pid_t now = static_cast<pid_t>(std::stol(tk::call({"pid"})));
    ASSERT_NE(now, before);
    if (before > 0) {
      errno = 0;
      EXPECT_EQ(waitpid(before, nullptr, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD) << "shell " << before << " left unreaped";
    }
    before = now;
  }
  kill(before, SIGKILL);
  waitpid(before, nullptr, 0);
}

}  // namespace
