/*
 * Xors each byte in before multiplying, modulo 2^64; an empty text returns start unchanged.
 */
#include "common/hash_64a.h"

namespace {
constexpr std::uint64_t kFnv64Prime = 0x100000001b3ull;
}  // namespace

std::uint64_t fnv_64a_str(const char* text, std::uint64_t start) {
  std::uint64_t hash = start;
  // Unsigned, so bytes from 0x80 up are not sign-extended into the hash.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    hash ^= *p;
    hash *= kFnv64Prime;
  }
  return hash;
}
