#include "line_splitter.h"

namespace {
// Below this the given-out prefix is not worth moving.
constexpr std::size_t compact_threshold = 64 * 1024;
}  // namespace

void line_splitter::feed(std::string_view bytes) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= compact_threshold && start_ * 2 >= buffer_.size()) {
    // Moving only once the dead prefix outweighs the live text keeps the
    // copying linear in the bytes fed.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> line_splitter::next_line() {
  if (drop_lf_ && start_ < buffer_.size()) {
    if (buffer_[start_] == '\n') ++start_;
    drop_lf_ = false;
  }
  const std::size_t size = buffer_.size();
  // Only bytes not searched before are looked at, so a long line that arrives
  // in many pieces costs no more than one pass.
  for (std::size_t i = start_ + scanned_; i < size; ++i) {
    const char c = buffer_[i];
    if (c != '\n' && c != '\r') continue;
    std::string line = buffer_.substr(start_, i - start_);
    start_ = i + 1;
    scanned_ = 0;
    drop_lf_ = c == '\r';
    return line;
  }
  scanned_ = size - start_;
  return std::nullopt;
}

std::optional<std::string> line_splitter::finish() {
  if (drop_lf_ && start_ < buffer_.size() && buffer_[start_] == '\n') ++start_;
  std::optional<std::string> rest;
  if (start_ < buffer_.size()) rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  drop_lf_ = false;
  return rest;
}
