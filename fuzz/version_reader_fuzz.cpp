// The version reader under reads of sizes the input chooses: the first byte
// says how many of the following bytes are read sizes, the rest is the
// file. The verdict must be the one of a single read; once a read has gone
// past the leading zeros, nothing beyond one line's worth past them may be
// taken in; and a number found must be the line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "names.h"

namespace {

struct scripted_source {
  std::string_view content;
  std::string_view sizes;  // each byte + 1 is the most one read gives
  std::size_t at = 0, reads = 0;
  std::size_t past_zeros = 0;  // `at` after the first read that went past the leading zeros
  long operator()(char* buffer, std::size_t size) {
    if (size == 0) std::abort();  // the reader asked for nothing
    std::size_t most = content.size();
    if (!sizes.empty()) most = static_cast<unsigned char>(sizes[reads % sizes.size()]) + 1u;
    ++reads;
    std::size_t n = std::min({most, size, content.size() - at});
    std::string_view given = content.substr(at, n);
    std::copy(given.begin(), given.end(), buffer);
    at += n;
    if (past_zeros == 0 && given.find_first_not_of('0') != std::string_view::npos) past_zeros = at;
    return static_cast<long>(n);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(input[0]), input.size() - 1);
  std::string_view sizes = input.substr(1, count);
  std::string_view content = input.substr(1 + count);

  scripted_source whole{content, {}};
  std::optional<version_number> once = read_version(std::ref(whole));
  scripted_source pieces{content, sizes};
  std::optional<version_number> piecewise = read_version(std::ref(pieces));
  if (once != piecewise) std::abort();
  std::size_t leading = std::min(content.find_first_not_of('0'), content.size());
  if (pieces.at > std::max(pieces.past_zeros, leading + longest_version_line + 1)) std::abort();

  if (piecewise) {
    std::string_view line = content.substr(0, content.find_first_of("\r\n"));
    std::size_t zeros = std::min(line.find_first_not_of('0'), line.size() - 1);
    if (line.substr(zeros) != std::to_string(*piecewise)) std::abort();
  }
  return 0;
}
