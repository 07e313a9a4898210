// Decodes a stream of shell output message by message, as the bridge does,
// and checks that every message lies inside the bytes and that a message
// found is found again, unchanged, with more bytes after it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses which request ids are awaited.
  std::set<unsigned long> awaited;
  for (unsigned long id = 0; id < 8; ++id) {
    if (data[0] & (1u << id)) awaited.insert(id);
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!rest.empty()) {
    tk::shell_message m = tk::decode_message(rest, awaited);
    if (m.kind == tk::message_kind::incomplete || m.kind == tk::message_kind::malformed) break;
    if (m.size == 0 || m.size > rest.size()) std::abort();
    if (m.body.data() < rest.data() || m.body.data() + m.body.size() > rest.data() + m.size) {
      std::abort();
    }
    tk::shell_message cut = tk::decode_message(rest.substr(0, m.size), awaited);
    if (cut.kind != m.kind || cut.size != m.size || cut.body != m.body) std::abort();
    if (m.kind == tk::message_kind::reply) {
      if (awaited.count(m.id) == 0) std::abort();
      awaited.erase(m.id);
    }
    rest.remove_prefix(m.size);
  }
  return 0;
}
