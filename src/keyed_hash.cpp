#include "keyed_hash.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct hash_key {
  std::uint64_t k0, k1;
};

// From the kernel's generator; should it fail, the clock and the process id
// still keep the key unknown to whoever wrote the input.
hash_key make_key() {
  hash_key key{};
  ssize_t got;
  do {
    got = getrandom(&key, sizeof key, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof key)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    key.k0 ^= static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15ull;
    key.k1 ^= static_cast<std::uint64_t>(now.tv_sec) ^ (static_cast<std::uint64_t>(getpid()) << 32);
  }
  return key;
}

const hash_key& process_key() {
  static const hash_key key = make_key();
  return key;
}

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct sip_state {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

// SipHash-1-3, as hash tables facing hostile input use it.
std::uint64_t keyed_hash(std::string_view data) {
  const hash_key& key = process_key();
  sip_state s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
              key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);  // little-endian on the machines this runs on
    s.absorb(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t j = 0; i + j < data.size(); ++j) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

