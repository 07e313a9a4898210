// A hash of byte strings under a key drawn afresh in every process, so that
// whoever writes the input cannot know which strings collide.
#pragma once

#include <cstdint>
#include <string_view>

// SipHash-1-3 of data under the process's key. Safe to call from any thread.
std::uint64_t keyed_hash(std::string_view data);
