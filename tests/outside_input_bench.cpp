// How fast the program reads what comes from outside at the largest sizes
// it takes: release descriptions of largest_release_description bytes in the
// shapes that cost a parser most, and a version file that is nothing but
// zeros before its number. Each figure is set beside a reference measured in
// the same repetition: copying the description once in memory, and reading
// the version file with read(2) in blocks of the same size. Repetitions are
// interleaved, the order turning each time; min / median / max.
//
//   outside_input_bench [REPETITIONS]
//
// 5 repetitions by default. Writes its version file in a private temporary
// directory.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "names.h"
#include "release_description.h"
#include "spread.h"
#include "test_env.h"
#include "unique_fd.h"

using namespace testenv;

namespace {

const std::string release = "quorvane-2.0.5.tar.zst";

// head, then as many units as fit, then tail: size bytes at most.
std::string fill(const std::string& head, const std::function<std::string(long)>& unit,
                 const std::string& tail, std::size_t size) {
  std::string text = head;
  for (long i = 0;; ++i) {
    std::string next = unit(i);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  return text + tail;
}

struct shape {
  const char* name;
  std::string text;
};

std::vector<shape> description_shapes(std::size_t size) {
  const std::string file = "<file name=\"" + release + "\">";
  const std::string end = "</file></metalink>\n";
  std::string nested = file;
  long depth = static_cast<long>((size - 200) / 7);
  nested.reserve(size);
  nested += "<metalink>";
  for (long i = 0; i < depth; ++i) nested += "<a>";
  for (long i = 0; i < depth; ++i) nested += "</a>";
  nested += "</metalink></file>\n";
  return {
      {"one flat tag", fill("<metalink", [](long i) { return " a" + std::to_string(i) + "=\"\""; },
                            "><file name=\"" + release + "\"/></metalink>\n", size)},
      {"small elements", fill("<metalink>" + file,
                              [](long) { return std::string("<url priority=\"1\">http://m/p</url>\n"); },
                              end, size)},
      {"deep nesting", nested},
      // Just too many attributes to be compared each with each.
      {"tags of 9 attrs", fill("<metalink>" + file,
                               [](long) {
                                 return std::string("<u a=\"\" b=\"\" c=\"\" d=\"\" e=\"\" f=\"\" "
                                                    "g=\"\" h=\"\" i=\"\"/>\n");
                               },
                               end, size)},
      {"piece hashes", fill("<metalink>" + file + "<pieces length=\"262144\" type=\"sha-256\">\n",
                            [](long) { return "<hash>" + std::string(64, 'e') + "</hash>\n"; },
                            "</pieces>" + end, size)},
      {"comments", fill("<metalink>" + file,
                        [](long) { return std::string("<!-- a mirror's note, <file> -->\n"); }, end,
                        size)},
  };
}

double seconds_of(const std::function<void()>& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "outside_input_bench: %s\n", what.c_str());
  std::exit(1);
}

void read_all(const std::string& path) {
  sys::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) fail(sys::errno_text("cannot open " + path, errno));
  std::vector<char> block(version_read_block);
  while (sys::read_some(fd.get(), block.data(), block.size()) > 0) {
  }
}

void print_row(const char* name, const std::vector<double>& rate,
               const std::vector<double>& ratio, const char* rate_format) {
  std::printf("%-16s ", name);
  print_spread(spread_of(rate), rate_format);
  print_spread(spread_of(ratio), "%6.2f %6.2f %6.2f\n");
}

void bench_descriptions(int repetitions) {
  std::vector<shape> shapes = description_shapes(largest_release_description);
  for (const shape& s : shapes) {
    if (s.text.size() > largest_release_description || described_file_name(s.text) != release) {
      fail(std::string("the description shaped as ") + s.name + " is not read as it must be");
    }
  }
  std::vector<std::vector<double>> rate(shapes.size()), ratio(shapes.size());
  // Large enough for every shape, its pages touched before it is timed.
  std::string copy(largest_release_description, ' ');
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t k = 0; k < shapes.size(); ++k) {
      const shape& s = shapes[(k + rep) % shapes.size()];
      double parse = seconds_of([&] {
        if (!described_file_name(s.text)) fail("a description failed");
      });
      double copied = seconds_of([&] { copy.assign(s.text); });
      std::size_t at = (k + rep) % shapes.size();
      rate[at].push_back(static_cast<double>(s.text.size()) / (1 << 20) / parse);
      ratio[at].push_back(parse / copied);
    }
  }
  std::printf("release descriptions of %zu MiB, %d repetitions, interleaved; min / median / max\n",
              largest_release_description >> 20, repetitions);
  std::printf("%-16s %-28s %s\n", "shape", "MiB/s", "time to one copy");
  for (std::size_t k = 0; k < shapes.size(); ++k) print_row(shapes[k].name, rate[k], ratio[k], "%8.0f %8.0f %8.0f   ");
}

void bench_version_file(int repetitions) {
  constexpr std::size_t zeros = 256u << 20;
  temp_dir dir("quorv-bench");
  std::string path = dir / "rev.txt";
  write_file(path, std::string(zeros, '0') + "205\n");
  read_all(path);  // into the page cache
  std::vector<double> rate, ratio;
  for (int rep = 0; rep < repetitions; ++rep) {
    double version = 0, plain = 0;
    auto read_version_once = [&] {
      version = seconds_of([&] {
        if (read_version_file(path) != 205u) fail("the version file is not read as 205");
      });
    };
    auto read_plain = [&] { plain = seconds_of([&] { read_all(path); }); };
    if (rep % 2) {
      read_plain();
      read_version_once();
    } else {
      read_version_once();
      read_plain();
    }
    rate.push_back(static_cast<double>(zeros) / (1 << 30) / version);
    ratio.push_back(version / plain);
  }
  std::printf("\nversion file of %zu MiB of zeros before \"205\", from the page cache\n",
              zeros >> 20);
  std::printf("%-16s %-28s %s\n", "", "GiB/s", "time to read(2) alone");
  print_row("read_version", rate, ratio, "%8.1f %8.1f %8.1f   ");
}

}  // namespace

int main(int argc, char** argv) {
  int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  if (repetitions < 1 || argc > 2) {
    std::fprintf(stderr, "usage: outside_input_bench [REPETITIONS]\n");
    return 2;
  }
  bench_descriptions(repetitions);
  bench_version_file(repetitions);
  return 0;
}
