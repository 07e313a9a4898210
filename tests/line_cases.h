// Byte streams and the lines they must split into, shared by the splitter
// tests (in memory) and the process tests (through a real tool's pipes).
#pragma once

#include <ostream>
#include <string>
#include <vector>

struct line_case {
  std::string name;
  std::string bytes;
  std::vector<std::string> lines;
};

// Keeps test names short: the bytes may be megabytes.
inline void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

inline std::vector<line_case> line_cases() {
  const std::string mib(1 << 20, 'x');
  // CR LF on both sides of a 64 KiB boundary, where reads tend to split.
  const std::string edge(64 * 1024 - 1, 'y');
  return {
      {"empty", "", {}},
      {"lf", "a\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone_cr", "a\rb\r", {"a", "b"}},
      {"cr_at_end", "last\r", {"last"}},
      {"cr_cr_lf", "a\r\r\n", {"a", ""}},
      {"lf_cr", "a\n\rb", {"a", "", "b"}},
      {"text_after_last", "a\nb", {"a", "b"}},
      {"only_text", "abc", {"abc"}},
      {"empty_lines", "\n\n\r\n\r", {"", "", "", ""}},
      {"mixed", "one\r\ntwo\rthree\nfour", {"one", "two", "three", "four"}},
      {"nul_byte", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"mib_line", mib + "\n" + "tail", {mib, "tail"}},
      {"mib_crlf", mib + "\r\n" + mib, {mib, mib}},
      {"crlf_at_64k", edge + "\r\n" + "next\r\n", {edge, "next"}},
  };
}
