// The Tk bridge and the main window, against the real Tk shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process.h"
#include "quorvd.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;

namespace {

class Window : public ::testing::Test {
 protected:
  void SetUp() override { start_app(test_settings(rt)); }
  runtime rt;
};

// Whether process pid has ended (gone, or a zombie) within `limit`.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The state follows the command name, which is in parentheses.
    std::size_t paren = text.rfind(')');
    if (paren != std::string::npos && text.compare(paren, 3, ") Z") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string cget(const std::string& widget, const std::string& option) {
  return tcl({widget, "cget", "-" + option});
}

TEST_F(Window, TitleThemeAndSize) {
  EXPECT_EQ(tcl({"wm", "title", "."}), "quorvfetch");
  EXPECT_EQ(tcl({"ttk::style", "theme", "use"}), "clam");
  EXPECT_EQ(cget(".", "width"), "800");
  EXPECT_EQ(cget(".", "height"), "600");
}

TEST_F(Window, WidgetsAndTheirOptions) {
  struct expect {
    std::string widget, klass, option, value;
  } table[] = {
      {quorv::label0, "TLabel", "text", "sourcemods directory:"},
      {quorv::entry, "TEntry", "textvariable", "userdir"},
      {quorv::entry, "TEntry", "width", "55"},
      {quorv::button0, "TButton", "text", "Browse"},
      {quorv::button1, "TButton", "text", "New Install"},
      {quorv::button2, "TButton", "text", "Upgrade"},
      {quorv::button3, "TButton", "text", "Verify"},
      {quorv::statusbox, "Text", "height", "12"},
      {quorv::statusbox, "Text", "undo", "0"},
      {quorv::statusbox, "Text", "relief", "sunken"},
      {quorv::statusbox, "Text", "wrap", "word"},
      {quorv::statusbox, "Text", "state", "disabled"},
      {quorv::statusbox, "Text", "width", "80"},  // Tk's default: no width was given
  };
  for (const expect& e : table) {
    EXPECT_EQ(tcl({"winfo", "class", e.widget}), e.klass) << e.widget;
    EXPECT_EQ(tcl({"winfo", "parent", e.widget}), ".") << e.widget;
    EXPECT_EQ(cget(e.widget, e.option), e.value) << e.widget << " -" << e.option;
  }
}

TEST_F(Window, GridLayout) {
  struct expect {
    std::string widget, info;
  } table[] = {
      {quorv::label0, "-in . -column 0 -row 0 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 10 -sticky {}"},
      {quorv::entry, "-in . -column 0 -row 1 -columnspan 3 -rowspan 1 -ipadx 0 -ipady 0 -padx 10 -pady 0 -sticky {}"},
      {quorv::button0, "-in . -column 3 -row 1 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 10 -pady 0 -sticky {}"},
      {quorv::button1, "-in . -column 0 -row 4 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 10 -sticky {}"},
      {quorv::button2, "-in . -column 1 -row 4 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 0 -sticky {}"},
      {quorv::button3, "-in . -column 2 -row 4 -columnspan 1 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 0 -sticky {}"},
      {quorv::statusbox, "-in . -column 0 -row 6 -columnspan 4 -rowspan 1 -ipadx 0 -ipady 0 -padx 0 -pady 0 -sticky {}"},
  };
  for (const expect& e : table) EXPECT_EQ(tcl({"grid", "info", e.widget}), e.info) << e.widget;
  EXPECT_EQ(tcl({"grid", "slaves", ".", "-row", "2"}), "");
  EXPECT_EQ(tcl({"grid", "slaves", ".", "-row", "3"}), "");
  EXPECT_EQ(tcl({"grid", "slaves", ".", "-row", "5"}), "");
}

TEST_F(Window, InitialState) {
  EXPECT_TRUE(enabled(quorv::button0));
  EXPECT_TRUE(enabled(quorv::button1));
  EXPECT_FALSE(enabled(quorv::button2));
  EXPECT_FALSE(enabled(quorv::button3));
  EXPECT_EQ(box_text(), "");
  EXPECT_FALSE(box_writable());
  EXPECT_EQ(tk::get_variable("userdir"), "pick a dir :^)");
  EXPECT_FALSE(quorv::patchfile);
  EXPECT_FALSE(quorv::healfile);
  EXPECT_FALSE(quorv::currentver);
  EXPECT_FALSE(quorv::latestver);
}

// Keys typed into the focused entry reach the variable the actions read.
TEST_F(Window, TypingIntoTheEntryChangesUserdir) {
  tcl({"update"});
  tcl({"focus", "-force", quorv::entry});
  tcl({"update"});
  ASSERT_EQ(tcl({"focus"}), quorv::entry);
  tcl({quorv::entry, "selection", "range", "0", "end"});
  for (const char* key : {"slash", "g", "a", "m", "e", "s"}) {
    tcl({"event", "generate", quorv::entry, "<KeyPress>", "-keysym", key});
  }
  tcl({"update"});
  EXPECT_EQ(tk::get_variable("userdir"), "/games");
}

// Every text must reach Tk and come back unchanged, whatever Tcl would make
// of it if it were substituted.
TEST_F(Window, TextRoundTripsLiterally) {
  std::string marker = rt.tempdir() + "/touched";
  const std::string table[] = {
      "[exec touch " + marker + "]",
      "a\nb {c",
      "$env(HOME) $::userdir",
      "back\\slash \\n \\",
      "\"quoted\" 'single'",
      "semi; colon; exit 3",
      "}unbalanced{",
      "{",
      std::string("nul\0inside", 10),
      "cr\r\nlf\r",
      "tab\there",
      "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80 utf-8",
      "# looks like a comment",
      "",
      std::string(100000, 'x') + "]",
  };
  for (const std::string& text : table) {
    tk::set_variable("userdir", text);
    EXPECT_EQ(tk::get_variable("userdir"), text);
    EXPECT_EQ(tcl({quorv::entry, "get"}), text);
    tcl({quorv::statusbox, "configure", "-state", "normal"});
    tcl({quorv::statusbox, "delete", "1.0", "end"});
    tcl({quorv::statusbox, "insert", "end", text});
    EXPECT_EQ(box_text(), text);
  }
  EXPECT_FALSE(file_exists(marker));
}

// Requests and replies each far larger than a pipe holds: the bridge must
// take in replies while it still writes, or both sides wait for ever.
TEST_F(Window, BatchLargerThanThePipesBothWays) {
  std::vector<std::vector<std::string>> commands;
  for (int i = 0; i < 16; ++i) {
    commands.push_back({"set", "::big" + std::to_string(i), std::string(200000, char('a' + i))});
  }
  commands.push_back({"wm", "title", "."});
  std::vector<std::string> results = tk::call_batch(commands);
  ASSERT_EQ(results.size(), commands.size());
  for (std::size_t i = 0; i < commands.size() - 1; ++i) EXPECT_EQ(results[i], commands[i][2]) << i;
  EXPECT_EQ(results.back(), "quorvfetch");
}

TEST_F(Window, TclErrorIsReportedAndSurvived) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tcl({quorv::statusbox, "nosuchcommand", "x"}), "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(".statusbox nosuchcommand x"), std::string::npos) << err;
  EXPECT_NE(err.find("bad option \"nosuchcommand\""), std::string::npos) << err;
  EXPECT_EQ(tcl({"wm", "title", "."}), "quorvfetch");
}

TEST_F(Window, PressDuringRequestRunsNested) {
  std::vector<std::string> order;
  tk::create_widget("button", ".probe",
                    {{"command", tk::callback("probe", [&] {
                        order.push_back("callback starts");
                        tk::set_variable("fromcallback", "yes");
                        order.push_back("callback ends");
                      })}});
  // The press happens inside this request: its callback must have run, with
  // a request of its own, before this request's reply is taken.
  tcl({".probe", "invoke"});
  order.push_back("request returned");
  EXPECT_EQ(order, (std::vector<std::string>{"callback starts", "callback ends",
                                             "request returned"}));
  EXPECT_EQ(tk::get_variable("fromcallback"), "yes");
}

TEST_F(Window, CloseEndsEventLoopAfterRunningProcedure) {
  int presses = 0;
  bool closed_inside = false;
  tk::create_widget("button", ".probe", {{"command", tk::callback("probe", [&] {
                                            ++presses;
                                            // The close arrives while this procedure still runs.
                                            tcl({"eval", "eval [wm protocol . WM_DELETE_WINDOW]"});
                                            closed_inside = tk::close_requested();
                                            tcl({"set", "::after_close", "1"});
                                          })}});
  pid_t shell = static_cast<pid_t>(std::stol(tcl({"pid"})));
  tcl({"after", "50", ".probe invoke"});
  auto started = std::chrono::steady_clock::now();
  tk::run_event_loop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(closed_inside);
  // It goes 200 ms after the loop has ended; the rest is margin for load.
  EXPECT_TRUE(ends_within(shell, std::chrono::seconds(5)));
}

// A .wishrc that runs `script` once the bridge has installed its close
// handler, from the event loop that then waits for requests.
std::string once_bridge_is_ready(const std::string& script) {
  return "trace add execution wm leave {apply {{command args} {\n"
         "  if {[llength $command] == 5 && [lrange $command 1 2] eq {protocol .}} {\n"
         "    after 0 {" + script + "}\n"
         "  }\n"
         "}}}\n";
}

// The whole program, run from the runtime directory. Its bin/tclkit notes
// the pid of the shell in shell.pid, so that a test can see it gone.
class Program : public ::testing::Test {
 protected:
  void SetUp() override { use_shell("exec " + wish_ + " \"$@\""); }

  // bin/tclkit becomes a script that ends in `command`.
  void use_shell(const std::string& command) {
    std::string script = rt.root() + "/tclkit.sh";
    write_file(script, "#!/bin/sh\necho $$ > shell.pid\n" + command + "\n");
    chmod(script.c_str(), 0755);
    rt.install_tool("tclkit", script);
  }

  int run_program(std::string& err) {
    proc::tool_run run = proc::start_tool_with_error_output(helper_dir() + "/quorvfetch_at",
                                                            {rt.tempdir()});
    while (proc::read_line(run, proc::pipe_id::out)) {
    }
    while (std::optional<std::string> line = proc::read_line(run, proc::pipe_id::err)) {
      err += *line + "\n";
    }
    proc::close_pipe(run, proc::pipe_id::out);
    proc::close_pipe(run, proc::pipe_id::in);
    proc::close_pipe(run, proc::pipe_id::err);
    return *run.wait_status();
  }

  // The shell the program started has ended, within the second it may take
  // after a close and a margin for a loaded machine.
  void expect_shell_gone() {
    std::string pid = read_file(rt.root() + "/shell.pid");
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(ends_within(std::stoi(pid), std::chrono::seconds(5))) << "shell " << pid;
  }

  runtime rt;
  const std::string wish_ = std::filesystem::read_symlink(rt.root() + "/bin/tclkit");
};

TEST_F(Program, ClosingRightAfterStartEndsWithStatusZero) {
  for (const char* tool : {"aria2c", "tar", "zstd", "butler"}) rt.record_tool(tool);
  write_file(rt.home() + "/.wishrc", once_bridge_is_ready("eval [wm protocol . WM_DELETE_WINDOW]"));
  std::string err;
  auto started = std::chrono::steady_clock::now();
  int status = run_program(err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err, "");
  for (const char* tool : {"aria2c", "tar", "zstd", "butler"}) {
    EXPECT_FALSE(file_exists(rt.record_file(tool))) << tool;
  }
  EXPECT_TRUE(std::filesystem::is_empty(rt.tempdir()));
  expect_shell_gone();
}

TEST_F(Program, MissingTkShellGivesOneLineAndStatusOne) {
  rt.remove_tool("tclkit");
  std::string err;
  int status = run_program(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "quorvfetch: cannot start the Tk shell bin/tclkit: No such file or directory\n");
}

// A shell that fails, ends or stays silent at any point: one line of the
// program's own, status 1, and no shell left running.
TEST_F(Program, TkShellThatFailsGivesOneLineAndStatusOne) {
  struct row {
    const char* name;
    std::string shell;   // how bin/tclkit ends
    std::string wishrc;  // HOME/.wishrc
    std::string line;    // the program's line
  } table[] = {
      {"no DISPLAY", "exec env -u DISPLAY " + wish_, "",
       "the Tk shell bin/tclkit ended before it was ready"},
      {"no X server", "exec env DISPLAY=" + rt.root() + "/no-x-server:0 " + wish_, "",
       "the Tk shell bin/tclkit ended before it was ready"},
      {"exits before ready", "exec " + wish_, "exit 3\n",
       "the Tk shell bin/tclkit ended before it was ready"},
      {"dies once ready", "exec " + wish_, once_bridge_is_ready("exit 3"),
       "the Tk shell bin/tclkit ended unexpectedly"},
      {"never answers", "exec cat 3>&1 >/dev/null", "",
       "the Tk shell bin/tclkit did not answer within 20 seconds"},
      {"answers junk", "read line\necho 'R 0 0 -9'\nexec cat 3>&1 >/dev/null", "",
       "the Tk shell bin/tclkit sent something the bridge cannot read"},
      {"answers what was not asked", "read line\nprintf 'R 5 0 0\\n'\nexec cat 3>&1 >/dev/null", "",
       "the Tk shell bin/tclkit sent something the bridge cannot read"},
  };
  for (const row& r : table) {
    SCOPED_TRACE(r.name);
    use_shell(r.shell);
    write_file(rt.home() + "/.wishrc", r.wishrc);
    ::unlink((rt.root() + "/shell.pid").c_str());
    std::string err;
    int status = run_program(err);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The shell's own complaint, if any, comes before the program's line.
    std::size_t ours = err.find("quorvfetch: ");
    ASSERT_NE(ours, std::string::npos) << err;
    EXPECT_EQ(err.substr(ours), "quorvfetch: " + r.line + "\n");
    expect_shell_gone();
  }
}

}  // namespace
