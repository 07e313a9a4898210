// How fast displaystatus shows a tool's lines in the real status box,
// against the Tk shell doing the same insert and `see end` by itself with one
// `update idletasks` after each line: what the bridge costs over the bare
// cost of showing a line. Also the program's own peak memory, which must not
// grow with the output.
//
//   displaystatus_bench [LINES...]     default: 10000 100000
//
// Needs Xvfb and wish; starts a private X server of its own.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "quorvd.h"
#include "test_env.h"
#include "tk_bridge.h"
#include "x_server.h"

using namespace testenv;

namespace {

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// count lines of 60 bytes and a line feed, written a line at a time so that
// making the file does not raise the peak memory measured afterwards.
void write_lines(const std::string& path, long count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string filler(48, 'x');
  char number[32];
  for (long n = 0; n < count; ++n) {
    std::snprintf(number, sizeof number, "line %06ld ", n);
    out << number << filler << '\n';
  }
  if (!out) {
    std::fprintf(stderr, "displaystatus_bench: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

void expect_lines_in_box(long count, const char* what) {
  std::string end = tcl({quorv::statusbox, "index", "end-1c"});
  if (end != std::to_string(count + 1) + ".0") {
    std::fprintf(stderr, "displaystatus_bench: %s left the box ending at %s, not %ld lines\n",
                 what, end.c_str(), count);
    std::exit(1);
  }
}

double through_bridge(const std::string& file, long count) {
  quorv::statusstate(1);
  quorv::statusstate(2);
  tcl({"update", "idletasks"});
  auto start = std::chrono::steady_clock::now();
  proc::tool_run run = proc::start_tool("cat", {file});
  quorv::displaystatus(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::in);
  tcl({"update", "idletasks"});
  double took = seconds_since(start);
  expect_lines_in_box(count, "displaystatus");
  return took;
}

double in_shell(const std::string& file, long count) {
  quorv::statusstate(1);
  quorv::statusstate(2);
  tcl({"update", "idletasks"});
  const std::string& box = quorv::statusbox;
  std::string script = "set f [open {" + file + "} r]\n"
                       "fconfigure $f -translation lf -encoding utf-8\n"
                       "while {[gets $f line] >= 0} {\n"
                       "  " + box + " insert end \"$line\\n\"\n"
                       "  " + box + " see end\n"
                       "  update idletasks\n"
                       "}\n"
                       "close $f\n";
  auto start = std::chrono::steady_clock::now();
  tcl({"eval", script});
  double took = seconds_since(start);
  expect_lines_in_box(count, "the Tk shell's loop");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtol(argv[i], nullptr, 10));
  if (counts.empty()) counts = {10000, 100000};

  x_server display;
  {
    runtime rt;
    start_app(test_settings(rt));
    std::printf("peak memory at start: %ld KiB\n", peak_kib());
    std::printf("%8s %14s %14s %7s %16s\n", "lines", "bridge l/s", "in-shell l/s", "ratio",
                "peak after (KiB)");
    for (long count : counts) {
      std::string file = rt.tempdir() + "/lines";
      write_lines(file, count);
      double bridge = through_bridge(file, count);
      long peak = peak_kib();
      double shell = in_shell(file, count);
      const double lines = static_cast<double>(count);
      std::printf("%8ld %14.0f %14.0f %6.2fx %16ld\n", count, lines / bridge, lines / shell,
                  bridge / shell, peak);
      std::fflush(stdout);
    }
  }
  return 0;
}
