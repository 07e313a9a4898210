// The status procedures against real tools and the real Tk shell: lines of a
// tool's output in the status box, the box's and the buttons' states, and
// what a run reports when its tool was killed or never started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "line_cases.h"
#include "process.h"
#include "quorvd.h"
#include "test_env.h"
#include "tk_bridge.h"

using namespace testenv;

namespace {

const std::string emit_tool = helper_dir() + "/test_tool_emit";
const std::string raise_signal_tool = helper_dir() + "/test_tool_raise_signal";

// A run that stalls on a full pipe would hang the test program; this ends it
// with SIGALRM instead.
class deadline {
 public:
  explicit deadline(unsigned seconds) { alarm(seconds); }
  ~deadline() { alarm(0); }
  deadline(const deadline&) = delete;
  deadline& operator=(const deadline&) = delete;
};

class Status : public ::testing::Test {
 protected:
  void SetUp() override { start_app(test_settings(rt)); }

  // A file in the runtime's temporary directory holding bytes.
  std::string bytes_file(const std::string& bytes) {
    std::string path = rt.tempdir() + "/bytes" + std::to_string(files_++);
    write_file(path, bytes);
    return path;
  }

  // Runs emit with args, copies its output into the box, closes the run as
  // the actions do and gives its wait status.
  std::optional<int> show_output_of_emit(const std::vector<std::string>& args) {
    proc::tool_run run = proc::start_tool(emit_tool, args);
    quorv::displaystatus(run, proc::pipe_id::out);
    quorv::close_tool_pipe(run, proc::pipe_id::out);
    quorv::close_tool_pipe(run, proc::pipe_id::in);
    return run.wait_status();
  }

  std::optional<int> show(const std::string& bytes) {
    return show_output_of_emit({"-O", bytes_file(bytes)});
  }

  // Every command the Tk shell runs on these widgets from now on is noted,
  // as its first words (a line of text is not copied).
  void trace_widgets(const std::vector<std::string>& widgets) {
    tcl({"proc", "::note_call", "cmd op",
         "if {[lindex $cmd 1] eq {insert}} {set cmd [lrange $cmd 0 2]}\n"
         "lappend ::noted [join $cmd { }]"});
    tcl({"set", "::noted", ""});
    for (const std::string& w : widgets) tcl({"trace", "add", "execution", w, "enter", "::note_call"});
  }
  // The noted commands since the last call, then starts afresh. The reading
  // itself goes to no traced widget.
  std::vector<std::string> noted() {
    std::string list = tcl({"join", tcl({"set", "::noted"}), "\n"});
    tcl({"set", "::noted", ""});
    std::vector<std::string> calls;
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t eol = list.find('\n', at);
      if (eol == std::string::npos) eol = list.size();
      calls.push_back(list.substr(at, eol - at));
      at = eol + 1;
    }
    return calls;
  }

  std::string state() { return tcl({quorv::statusbox, "cget", "-state"}); }

  // The box holding text and left in the given writability.
  void prepare_box(const std::string& text, bool writable) {
    quorv::statusstate(1);
    quorv::statusstate(2);
    tcl({quorv::statusbox, "insert", "end", text});
    quorv::statusstate(writable ? 1 : 0);
  }

  runtime rt;
  int files_ = 0;
};

bool exited_ok(std::optional<int> status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// What the box must hold after showing lines: each with one line feed.
std::string as_box_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Texts may be megabytes: on a mismatch say where, not what.
testing::AssertionResult same_text(const std::string& got, const std::string& want) {
  if (got == want) return testing::AssertionSuccess();
  if (got.size() + want.size() < 400)
    return testing::AssertionFailure() << "got " << testing::PrintToString(got) << ", want "
                                       << testing::PrintToString(want);
  std::size_t at = std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()),
                                 want.begin())
                       .first -
                   got.begin();
  return testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size()
                                     << ", first difference at byte " << at;
}

// ---- displaystatus ----

TEST_F(Status, LinesReachTheBoxEachWithOneLineFeed) {
  std::vector<line_case> cases;
  // Tk takes half a minute to lay out a MiB line; a long line has a test of
  // its own below.
  for (line_case& c : line_cases()) {
    if (c.bytes.size() < (1 << 20)) cases.push_back(std::move(c));
  }
  cases.push_back({"cr_lf_then_lone_cr", "a\r\nb\rc\n", {"a", "b", "c"}});
  cases.push_back({"empty_line_between", "a\n\nb\n", {"a", "", "b"}});
  quorv::statusstate(1);
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.name);
    quorv::statusstate(2);
    EXPECT_TRUE(exited_ok(show(c.bytes)));
    std::string text = box_text();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_TRUE(same_text(text, as_box_text(c.lines)));
  }
}

// The process layer reads at most 64 KiB at a time and a pipe holds 64 KiB,
// so this line comes in over at least three reads, the middle one without a
// line end, and goes to Tk in several writes. No longer: Tk's layout of a
// wrapped line grows with the square of its length.
TEST_F(Status, LineOverSeveralReadsArrivesWhole) {
  const std::string line(2 * 64 * 1024 + 1, 'm');
  quorv::statusstate(1);
  EXPECT_TRUE(exited_ok(show(line + "\r\n")));
  EXPECT_TRUE(same_text(box_text(), line + "\n"));
}

TEST_F(Status, ToolThatPrintsNothingInsertsNothing) {
  prepare_box("before\n", true);
  trace_widgets({quorv::statusbox});
  EXPECT_TRUE(exited_ok(show_output_of_emit({})));
  EXPECT_EQ(noted(), std::vector<std::string>{});
  EXPECT_EQ(box_text(), "before\n");
}

// Whether the tool has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  return r != 0 || info.si_pid == pid;
}

TEST_F(Status, ReturnsWhenTheOutputEndsNotWhenTheToolDoes) {
  // A wrong wait for the tool would never return: the tool ends only once
  // its input is closed, after displaystatus.
  deadline limit(60);
  quorv::statusstate(1);
  proc::tool_run run =
      proc::start_tool("/bin/sh", {"-c", "echo only; exec >&-; while read line; do :; done"});
  quorv::displaystatus(run, proc::pipe_id::out);
  EXPECT_FALSE(has_ended(run.pid()));
  EXPECT_EQ(box_text(), "only\n");
  // Leaves the pipes to its caller: the input is still open, and the last
  // close is the one that waits.
  EXPECT_FALSE(quorv::close_tool_pipe(run, proc::pipe_id::out));
  EXPECT_FALSE(run.wait_status());
  EXPECT_TRUE(quorv::close_tool_pipe(run, proc::pipe_id::in));
  EXPECT_TRUE(exited_ok(run.wait_status()));
}

TEST_F(Status, ReadOnlyBoxStillReadsAndSendsEveryLine) {
  deadline limit(60);
  prepare_box("kept\n", false);
  trace_widgets({quorv::statusbox});
  // Far more than a pipe holds: a tool held up would never end.
  constexpr int lines = 64;
  std::string big;
  for (int n = 0; n < lines; ++n) big += std::to_string(n) + std::string(64 * 1024, 'r') + "\n";
  EXPECT_TRUE(exited_ok(show(big)));
  std::vector<std::string> calls = noted();
  EXPECT_EQ(calls.size(), 2u * lines);
  EXPECT_EQ(box_text(), "kept\n");
  EXPECT_EQ(state(), "disabled");
}

// In place of this Tcl's lenient decoder, one that refuses what is not
// UTF-8, as a strict decoder does: it raises on a word whose bytes do not
// come back from decoding and encoding again, or that names a surrogate.
void use_strict_decoder() {
  tcl({"eval",
       "rename ::encoding ::lenient_encoding\n"
       "proc ::encoding args {\n"
       "  set result [::lenient_encoding {*}$args]\n"
       "  if {[lindex $args 0] eq {convertfrom}\n"
       "      && ([::lenient_encoding convertto utf-8 $result] ne [lindex $args end]\n"
       "          || [regexp {[\\uD800-\\uDFFF]} $result])} {\n"
       "    error {invalid byte sequence}\n"
       "  }\n"
       "  return $result\n"
       "}"});
}

// Lines are taken apart by length alone: bytes that are not UTF-8 never
// shift where the next request begins, whether the shell's decoder takes
// them leniently or refuses them. A refused line is reported, not shown.
TEST_F(Status, BytesThatAreNotUtf8DoNotBreakTheBridge) {
  // A reader that loses its place waits for ever.
  deadline limit(60);
  struct test_case {
    std::string bytes;
    bool utf8;
  } table[] = {
      {"\xff\xfe lone bytes\n", false},
      {"cut short \xe2\x82\n", false},
      {"overlong \xc0\x80 nul\n", false},
      {"surrogate \xed\xa0\x80\n", false},
      {"\x80\x81\x82\n", false},
      {std::string("nul \0 inside\n", 13), true},
      {"\xc3", false},  // a sequence cut off by the end of the output
      {"after \xc3\xa4\n", true},
  };
  quorv::statusstate(1);
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "a decoder that refuses" : "this Tcl's decoder");
    if (strict) use_strict_decoder();
    for (const test_case& c : table) {
      SCOPED_TRACE(testing::PrintToString(c.bytes));
      quorv::statusstate(2);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(exited_ok(show(c.bytes)));
      std::string err = testing::internal::GetCapturedStderr();
      bool refused = strict && !c.utf8;
      EXPECT_EQ(err.find("invalid byte sequence") != std::string::npos, refused) << err;
      EXPECT_EQ(tcl({quorv::statusbox, "index", "end-1c"}), refused ? "1.0" : "2.0");
      if (c.utf8) {
        EXPECT_EQ(box_text(), c.bytes);
      }
    }
    // A bad word ends one request, and the next request follows at once.
    testing::internal::CaptureStderr();
    std::vector<std::string> results = tk::call_batch(
        {{"set", "::a", "one"}, {"set", "::b", "\xff\xfe"}, {"set", "::c", "\xc3"}, {"set", "::d", "four"}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0], "one");
    EXPECT_EQ(results[1] == "", strict);
    EXPECT_EQ(results[2] == "", strict);
    EXPECT_EQ(results[3], "four");
    EXPECT_EQ(tcl({"set", "::d"}), "four");
  }
  EXPECT_EQ(tcl({"wm", "title", "."}), "quorvfetch");
}

TEST_F(Status, EachLineIsInsertedThenBroughtIntoView) {
  quorv::statusstate(1);
  trace_widgets({quorv::statusbox});
  EXPECT_TRUE(exited_ok(show("one\ntwo\nthree\n")));
  EXPECT_EQ(noted(), (std::vector<std::string>{".statusbox insert end", ".statusbox see end",
                                               ".statusbox insert end", ".statusbox see end",
                                               ".statusbox insert end", ".statusbox see end"}));

  // Far more lines than the 12 the box shows: its end must be in view.
  std::string many;
  for (int n = 0; n < 300; ++n) many += "line " + std::to_string(n) + "\n";
  EXPECT_TRUE(exited_ok(show(many)));
  tcl({"update", "idletasks"});
  std::string yview = tcl({quorv::statusbox, "yview"});
  EXPECT_EQ(yview.substr(yview.rfind(' ') + 1), "1.0") << yview;
  EXPECT_NE(tcl({quorv::statusbox, "bbox", "end-1c"}), "");
  EXPECT_EQ(tcl({quorv::statusbox, "bbox", "1.0"}), "");
}

TEST_F(Status, ErrorFloodShowsAfterTheOutputInOrder) {
  deadline limit(60);
  quorv::statusstate(1);
  // 3 MiB on the error output before the output's last line: more than any
  // pipe holds, even one enlarged to its 1 MiB limit. Lines of plain words,
  // so that Tk has nothing hard to lay out.
  std::string words;
  while (words.size() < 1024) words += " flooded";
  std::vector<std::string> err_lines;
  for (int n = 0; n < 3072; ++n) err_lines.push_back("err " + std::to_string(n) + words);
  std::string err_file = bytes_file(as_box_text(err_lines));
  proc::tool_run run = proc::start_tool_with_error_output(
      emit_tool, {"-o", "out 1\n", "-E", err_file, "-o", "out 2\n"});
  // As the actions do: the whole output, then the error output.
  quorv::displaystatus(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::in);
  quorv::displaystatus(run, proc::pipe_id::err);
  quorv::close_tool_pipe(run, proc::pipe_id::err);
  EXPECT_TRUE(exited_ok(run.wait_status()));
  std::vector<std::string> all{"out 1", "out 2"};
  all.insert(all.end(), err_lines.begin(), err_lines.end());
  EXPECT_TRUE(same_text(box_text(), as_box_text(all)));
}

// ---- statusstate ----

TEST_F(Status, StatusStateSwitchesAndClears) {
  quorv::statusstate(1);
  EXPECT_EQ(state(), "normal");
  quorv::statusstate(0);
  EXPECT_EQ(state(), "disabled");

  prepare_box("kept\n", false);
  quorv::statusstate(2);
  EXPECT_EQ(box_text(), "kept\n");
  EXPECT_EQ(state(), "disabled");

  quorv::statusstate(1);
  quorv::statusstate(2);
  EXPECT_EQ(box_text(), "");
  EXPECT_EQ(state(), "normal");
  tcl({quorv::statusbox, "insert", "end", "still writable"});
  EXPECT_EQ(box_text(), "still writable");
}

TEST_F(Status, StatusStateOtherValuesSendNothing) {
  for (bool writable : {false, true}) {
    for (int z : {3, -1, 100}) {
      SCOPED_TRACE("writable " + std::to_string(writable) + ", z " + std::to_string(z));
      prepare_box("text\n", writable);
      trace_widgets({quorv::statusbox});
      quorv::statusstate(z);
      EXPECT_EQ(noted(), std::vector<std::string>{});
      EXPECT_EQ(state(), writable ? "normal" : "disabled");
      EXPECT_EQ(box_text(), "text\n");
      tcl({"trace", "remove", "execution", quorv::statusbox, "enter", "::note_call"});
    }
  }
}

// ---- buttonstate ----

TEST_F(Status, ButtonStateSwitchesAllFourInOrder) {
  const std::vector<std::string> buttons{quorv::button0, quorv::button1, quorv::button2,
                                         quorv::button3};
  trace_widgets(buttons);
  // From the start Upgrade and Verify are disabled by their creation option;
  // enabling must reach them as well.
  for (int z : {1, 0, 7, 0, -1}) {
    SCOPED_TRACE(z);
    noted();
    quorv::buttonstate(z);
    std::vector<std::string> expected;
    for (const std::string& b : buttons)
      expected.push_back(z == 0 ? b + " state disabled" : b + " configure -state normal");
    EXPECT_EQ(noted(), expected);
    for (const std::string& b : buttons) {
      EXPECT_EQ(tcl({b, "instate", "disabled"}), z == 0 ? "1" : "0") << b;
    }
  }
}

// ---- close_tool_pipe ----

TEST_F(Status, KilledToolIsReportedByTheWaitingClose) {
  rt.install_tool("tar", raise_signal_tool);
  struct test_case {
    int signal;
    bool with_error_output;
    bool writable;
  } table[] = {
      {SIGKILL, false, true}, {SIGTERM, true, true}, {SIGKILL, true, false}, {SIGINT, false, false},
  };
  for (const test_case& c : table) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.with_error_output ? ", err" : "") +
                 (c.writable ? ", writable" : ", read-only"));
    prepare_box("", c.writable);
    std::string report = "tar ended by signal " + std::to_string(c.signal) + "?\n";
    std::vector<std::string> args{std::to_string(c.signal)};
    proc::tool_run run = c.with_error_output ? proc::start_tool_with_error_output("bin/tar", args)
                                             : proc::start_tool("bin/tar", args);
    quorv::displaystatus(run, proc::pipe_id::out);
    testing::internal::CaptureStderr();
    // Only the last close waits, and only it may report.
    EXPECT_FALSE(quorv::close_tool_pipe(run, proc::pipe_id::out));
    EXPECT_EQ(box_text(), "");
    if (c.with_error_output) {
      EXPECT_FALSE(quorv::close_tool_pipe(run, proc::pipe_id::in));
    }
    EXPECT_EQ(box_text(), "");
    EXPECT_TRUE(quorv::close_tool_pipe(
        run, c.with_error_output ? proc::pipe_id::err : proc::pipe_id::in));
    std::string err = testing::internal::GetCapturedStderr();
    // A read-only box is opened for the line and closed again.
    EXPECT_EQ(box_text(), report);
    EXPECT_EQ(box_writable(), c.writable);
    EXPECT_EQ(err, "");
  }
}

TEST_F(Status, NormalEndReportsNothing) {
  rt.install_tool("tar", raise_signal_tool);
  for (bool writable : {true, false}) {
    prepare_box("", writable);
    testing::internal::CaptureStderr();
    proc::tool_run run = proc::start_tool_with_error_output("bin/tar", {"0"});
    quorv::displaystatus(run, proc::pipe_id::out);
    quorv::close_tool_pipe(run, proc::pipe_id::out);
    quorv::close_tool_pipe(run, proc::pipe_id::in);
    quorv::displaystatus(run, proc::pipe_id::err);
    EXPECT_TRUE(quorv::close_tool_pipe(run, proc::pipe_id::err));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(box_text(), "");
    EXPECT_TRUE(exited_ok(run.wait_status()));
  }
}

// ---- a program that cannot be started ----

TEST_F(Status, ProgramThatCannotStartReportsOnTheErrorOutput) {
  write_file(rt.root() + "/bin/butler", "#!/bin/sh\necho never\n");
  chmod((rt.root() + "/bin/butler").c_str(), 0644);
  struct test_case {
    std::string program;
    int error;
  } table[] = {{"bin/nosuch", ENOENT}, {"bin/butler", EACCES}, {"nosuch-on-path", ENOENT}};
  for (const test_case& c : table) {
    SCOPED_TRACE(c.program);
    prepare_box("", true);
    testing::internal::CaptureStderr();
    proc::tool_run run = proc::start_tool_with_error_output(c.program, {"x"});
    trace_widgets({quorv::statusbox});
    quorv::displaystatus(run, proc::pipe_id::out);
    EXPECT_EQ(noted(), std::vector<std::string>{});
    quorv::close_tool_pipe(run, proc::pipe_id::out);
    quorv::close_tool_pipe(run, proc::pipe_id::in);
    quorv::displaystatus(run, proc::pipe_id::err);
    quorv::close_tool_pipe(run, proc::pipe_id::err);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    std::string text = box_text();
    EXPECT_NE(text.find(c.program), std::string::npos) << text;
    EXPECT_NE(text.find(std::strerror(c.error)), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    tcl({"trace", "remove", "execution", quorv::statusbox, "enter", "::note_call"});
  }
  // The caller goes on: the next run works as any other.
  quorv::statusstate(2);
  EXPECT_TRUE(exited_ok(show("next\n")));
  EXPECT_EQ(box_text(), "next\n");
}

}  // namespace
