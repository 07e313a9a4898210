// The whole program as the user's session ends it: by a signal, or by losing
// its Tk shell, while a tool runs; nothing it started may be left running.
// And the signals it sets up, whatever it was started with.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <string>

#include "process.h"
#include "test_env.h"

using namespace testenv;

namespace {

const std::string stubborn_tool = helper_dir() + "/test_tool_stubborn";

bool gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The standard signals a process ignores ("SigIgn") or catches ("SigCgt"),
// as the kernel shows them; the C library keeps some above them for itself.
std::set<int> signal_set(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::set<int> set;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    for (int sig = 1; sig < 32; ++sig) {
      if (mask & (1ULL << (sig - 1))) set.insert(sig);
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

class Lifetime : public ::testing::Test {
 protected:
  // Starts quorvfetch_at with `ignored` ("-" or numbers joined by commas)
  // ignored from the start. The Tk shell says "shell <pid>" on stderr; with
  // press_install it presses New Install once the window is built.
  void start(const std::string& ignored, bool press_install) {
    std::string wishrc = "puts stderr \"shell [pid]\"\n";
    if (press_install) {
      wishrc +=
          "proc press_when_built {} {\n"
          "  if {[winfo exists .entry] && [.entry get] eq {pick a dir :^)}} {\n"
          "    .button1 invoke\n"
          "  } else {\n"
          "    after 20 press_when_built\n"
          "  }\n"
          "}\n"
          "after 20 press_when_built\n";
    }
    write_file(rt.home() + "/.wishrc", wishrc);
    program = proc::start_tool_with_error_output(
        helper_dir() + "/test_tool_ignoring", {ignored, helper_dir() + "/quorvfetch_at", rt.tempdir()});
    ASSERT_GT(program.pid(), 0);
    shell = pid_after("shell ");
  }

  // bin/aria2c runs until it is killed; with ignore_term it ignores SIGTERM.
  void install_agent(bool ignore_term) {
    if (!ignore_term) {
      rt.install_tool("aria2c", stubborn_tool);
      return;
    }
    std::string script = rt.root() + "/stubborn-agent";
    write_file(script, "#!/bin/sh\nexec '" + stubborn_tool + "' -t\n");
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

  // Waits for the program's end; its status.
  int finish() {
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

  // A program left running by a failure gets the signal the tests are about.
  void TearDown() override {
    if (program.pid() > 0 && !program.wait_status()) kill(program.pid(), SIGTERM);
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

std::string ignoring(std::initializer_list<int> signals) {
  std::string list;
  for (int sig : signals) list += (list.empty() ? "" : ",") + std::to_string(sig);
  return list.empty() ? "-" : list;
}

TEST_F(Lifetime, SignalDuringAToolRunEndsToolShellAndProgram) {
  struct test_case {
    const char* what;
    std::string ignored;  // at the program's start
    bool agent_ignores_term;
    std::vector<int> sent;
    int ends_by;
  } table[] = {
      {"SIGTERM", "-", false, {SIGTERM}, SIGTERM},
      {"SIGHUP", "-", false, {SIGHUP}, SIGHUP},
      {"SIGINT", "-", false, {SIGINT}, SIGINT},
      {"agent that ignores SIGTERM", "-", true, {SIGTERM}, SIGTERM},
      // Taken in order: had SIGINT or SIGHUP counted, the program would end by it.
      {"SIGINT came ignored", ignoring({SIGINT}), false, {SIGINT, SIGTERM}, SIGTERM},
      {"SIGHUP came ignored", ignoring({SIGHUP}), false, {SIGHUP, SIGTERM}, SIGTERM},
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

TEST_F(Lifetime, LostShellDuringAToolRunEndsTheToolAndStatusOne) {
  install_agent(false);
  start("-", true);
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
  const std::set<int> ends_by{SIGTERM, SIGHUP, SIGINT};
  struct test_case {
    std::string ignored;  // at the program's start
    std::set<int> caught, ignored_then;
  } table[] = {
      {"-", ends_by, {SIGPIPE}},
      // Ignored, SIGCHLD would leave no exit status to any tool.
      {ignoring({SIGCHLD}), ends_by, {SIGPIPE}},
      {ignoring({SIGINT}), {SIGTERM, SIGHUP}, {SIGPIPE, SIGINT}},
      {ignoring({SIGHUP, SIGINT}), {SIGTERM}, {SIGPIPE, SIGHUP, SIGINT}},
      {ignoring({SIGTERM, SIGPIPE}), ends_by, {SIGPIPE}},
  };
  for (const test_case& c : table) {
    SCOPED_TRACE("started ignoring " + c.ignored);
    start(c.ignored, false);
    ASSERT_GT(shell, 0);
    // The handlers are in place before the shell starts.
    std::set<int> caught = signal_set(program.pid(), "SigCgt");
    std::set<int> ignored = signal_set(program.pid(), "SigIgn");
    for (int sig : ends_by) EXPECT_EQ(caught.count(sig), c.caught.count(sig)) << sigabbrev_np(sig);
    EXPECT_EQ(ignored, c.ignored_then) << "ignored:" << names(ignored);
    // With no tool running the shell goes too.
    kill(program.pid(), SIGTERM);
    const int status = finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
    expect_gone(shell, "the Tk shell");
  }
}

}  // namespace
