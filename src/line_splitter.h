// Splits a byte stream into lines, in memory; no I/O of its own.
//
// A line ends at LF, at CR LF, or at a CR followed by anything else; the
// terminator is not part of the line. A CR is taken as the end of a line as
// soon as it is seen, and an LF right after it is then dropped, so a line is
// never held back waiting for the next byte. Text after the last terminator
// is one more line, given by finish(); output that ends right after a
// terminator gives no empty line at its end. Lines may be of any length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class line_splitter {
 public:
  // Appends bytes to the text not yet split.
  void feed(std::string_view bytes);
  // The next whole line, or nothing when no terminator has arrived yet.
  std::optional<std::string> next_line();
  // At the end of the input: the text after the last terminator as a line,
  // or nothing when there is none. Leaves the splitter empty.
  std::optional<std::string> finish();
  // Bytes held that are not yet part of a line given out.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;     // first byte not yet given out
  std::size_t scanned_ = 0;   // bytes from start_ already searched for a terminator
  bool drop_lf_ = false;      // the last line ended at a CR: an LF next belongs to it
};
