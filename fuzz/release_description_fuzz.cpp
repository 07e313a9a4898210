// The release description parser on any text: it must not read out of
// bounds, and a name it gives must be one plain file name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> name = described_file_name(text);
  if (name && (name->empty() || *name == "." || *name == ".." ||
               name->find_first_of(std::string_view("/\0", 2)) != std::string::npos)) {
    std::abort();
  }
  return 0;
}
