// How fast displaystatus shows a tool's lines in the real status box, against
// the Tk shell doing the same insert and `see end` by itself: once with an
// `update idletasks` after each line (every line drawn as it comes, as the
// program must), once without (the bare cost of the two commands). Each run
// of each kind is interleaved with the others and repeated, so that load
// from elsewhere spreads over all of them; the table gives the minimum,
// median and maximum of each and of the ratios taken within a repetition.
// Also the peak memory of the program and of the shell, which must not grow
// with the output beyond what the box itself holds.
//
//   displaystatus_bench [REPETITIONS [LINES]]
//
// 5 repetitions of every stream by default; with LINES, only LINES lines of
// 80 bytes, for a quick look.
//
// Needs Xvfb and wish; starts a private X server of its own.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "quorvd.h"
#include "spread.h"
#include "test_env.h"
#include "tk_bridge.h"
#include "x_server.h"

using namespace testenv;

namespace {

struct stream {
  const char* name;
  long lines;
  bool paths;  // tar -v-like short paths rather than lines of 80 bytes
};

std::vector<stream> streams = {
    {"80 B", 10000, false},
    {"80 B", 100000, false},
    {"paths", 100000, true},
};

enum method { bridge, shell_drawing, shell_bare, method_count };
const char* const method_names[] = {"displaystatus", "wish + idletasks", "wish, no update"};

struct sample {
  double wall_us = 0;  // per line
  double shell_cpu_us = 0;
};

long own_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long shell_pid() {
  static long pid = std::stol(tcl({"pid"}));
  return pid;
}

// The shell's peak resident size (VmHWM), in KiB.
long shell_peak_kib() {
  std::ifstream status("/proc/" + std::to_string(shell_pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The shell's user and system time so far, in µs.
double shell_cpu_us() {
  std::ifstream stat("/proc/" + std::to_string(shell_pid()) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  // After the name: the state, ... utime and stime as the 12th and 13th.
  std::vector<std::string> fields;
  std::size_t pos = at + 2;
  while (pos < text.size() && fields.size() < 13) {
    std::size_t space = text.find(' ', pos);
    fields.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  if (fields.size() < 13) return 0;
  double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Written a line at a time so that making the file does not raise the peak
// memory measured afterwards.
void write_stream(const std::string& path, const stream& s) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char line[128];
  for (long n = 0; n < s.lines; ++n) {
    if (s.paths) {
      std::snprintf(line, sizeof line, "quorvane/materials/models/props_%03ld/part_%05ld.vtf\n",
                    n % 211, n);
    } else {
      std::snprintf(line, sizeof line, "line %06ld %067d\n", n, 0);
    }
    out << line;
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

void run_bridge(const std::string& file) {
  proc::tool_run run = proc::start_tool("cat", {file});
  quorv::displaystatus(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::out);
  quorv::close_tool_pipe(run, proc::pipe_id::in);
}

void run_in_shell(const std::string& file, bool drawing) {
  const std::string& box = quorv::statusbox;
  std::string script = "set f [open {" + file + "} r]\n"
                       "fconfigure $f -translation lf -encoding utf-8\n"
                       "while {[gets $f line] >= 0} {\n"
                       "  " + box + " insert end \"$line\\n\"\n"
                       "  " + box + " see end\n" +
                       (drawing ? "  update idletasks\n" : "") +
                       "}\n"
                       "close $f\n";
  tcl({"eval", script});
}

// One run on an empty, writable box, until every line has been drawn.
sample measure(method m, const std::string& file, long lines) {
  quorv::statusstate(1);
  quorv::statusstate(2);
  tcl({"update", "idletasks"});
  double cpu_before = shell_cpu_us();
  auto start = std::chrono::steady_clock::now();
  if (m == bridge) {
    run_bridge(file);
  } else {
    run_in_shell(file, m == shell_drawing);
  }
  tcl({"update", "idletasks"});
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  double cpu = shell_cpu_us() - cpu_before;
  expect_lines_in_box(lines, method_names[m]);
  const double n = static_cast<double>(lines);
  return {took.count() / n, cpu / n};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  long only = argc > 2 ? std::atol(argv[2]) : 0;
  if (repetitions < 1 || argc > 3 || (argc > 2 && only < 1)) {
    std::fprintf(stderr, "usage: displaystatus_bench [REPETITIONS [LINES]]\n");
    return 2;
  }
  if (only) streams = {{"80 B", only, false}};
  const std::size_t stream_count = streams.size();

  x_server display;
  runtime rt;
  start_app(test_settings(rt));
  std::vector<std::string> files(stream_count);
  for (std::size_t s = 0; s < stream_count; ++s) {
    files[s] = rt.tempdir() + "/stream" + std::to_string(s);
    write_stream(files[s], streams[s]);
  }

  std::vector<std::array<std::vector<sample>, method_count>> samples(stream_count);
  std::vector<long> own_peak(stream_count), wish_peak(stream_count);
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t s = 0; s < stream_count; ++s) {
      // The order turns with each repetition, so no method always runs
      // first (on a fresh box) or last.
      for (int k = 0; k < method_count; ++k) {
        method m = static_cast<method>((k + rep) % method_count);
        samples[s][m].push_back(measure(m, files[s], streams[s].lines));
        if (m == bridge) {
          own_peak[s] = std::max(own_peak[s], own_peak_kib());
          wish_peak[s] = std::max(wish_peak[s], shell_peak_kib());
        }
      }
      std::fprintf(stderr, "repetition %d/%d, %ld %s lines done\n", rep + 1, repetitions,
                   streams[s].lines, streams[s].name);
    }
  }

  std::printf("%d repetitions, interleaved; min / median / max\n", repetitions);
  std::printf("%-7s %-6s %-17s %-22s %-10s %-20s %-20s %s\n", "lines", "kind", "method",
              "wall us/line", "wish cpu", "ratio to idletasks", "ratio to no update",
              "peak KiB prog/wish");
  for (std::size_t s = 0; s < stream_count; ++s) {
    for (int m = 0; m < method_count; ++m) {
      std::vector<double> wall, cpu, to_drawing, to_bare;
      for (int rep = 0; rep < repetitions; ++rep) {
        const sample& x = samples[s][m][rep];
        wall.push_back(x.wall_us);
        cpu.push_back(x.shell_cpu_us);
        to_drawing.push_back(x.wall_us / samples[s][shell_drawing][rep].wall_us);
        to_bare.push_back(x.wall_us / samples[s][shell_bare][rep].wall_us);
      }
      std::printf("%-7ld %-6s %-17s ", streams[s].lines, streams[s].name, method_names[m]);
      print_spread(spread_of(wall), "%6.1f %6.1f %6.1f   ");
      std::printf("%6.1f     ", spread_of(cpu).median);
      if (m == bridge) {
        print_spread(spread_of(to_drawing), "%5.2f %5.2f %5.2f   ");
        print_spread(spread_of(to_bare), "%5.2f %5.2f %5.2f   ");
        std::printf("%ld/%ld", own_peak[s], wish_peak[s]);
      }
      std::printf("\n");
    }
  }
  stop_app();
  return 0;
}
