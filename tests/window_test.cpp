// The Tk bridge and the main window, against the real Tk shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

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
  tcl({"after", "50", ".probe invoke"});
  auto started = std::chrono::steady_clock::now();
  tk::run_event_loop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(presses, 1);
  EXPECT_TRUE(closed_inside);
}

// The whole program, run from the runtime directory.
class Program : public ::testing::Test {
 protected:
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
  runtime rt;
};

TEST_F(Program, ClosingRightAfterStartEndsWithStatusZero) {
  for (const char* tool : {"aria2c", "tar", "zstd", "butler"}) rt.record_tool(tool);
  write_file(rt.home() + "/.wishrc", "after 300 {eval [wm protocol . WM_DELETE_WINDOW]}\n");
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
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + rt.tempdir() + "')\"").c_str()), 0);
}

TEST_F(Program, MissingTkShellGivesOneLineAndStatusOne) {
  rt.remove_tool("tclkit");
  std::string err;
  int status = run_program(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "quorvfetch: cannot start the Tk shell bin/tclkit: No such file or directory\n");
}

TEST_F(Program, TkShellDyingGivesOneLineAndStatusOne) {
  write_file(rt.home() + "/.wishrc", "after 300 {exit 3}\n");
  std::string err;
  int status = run_program(err);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(err, "quorvfetch: the Tk shell bin/tclkit ended unexpectedly\n");
}

}  // namespace
