/*
 * Xors each byte in before multiplying, modulo 2^32; an empty text returns start unchanged.
 */
#include "common/hash_32a.h"

namespace {
constexpr std::uint32_t kFnv32Prime = 0x01000193u;
}  // namespace

std::uint32_t fnv_32a_str(const char* text, std::uint32_t start) {
  std::uint32_t hash = start;
  // Unsigned, so bytes from 0x80 up are not sign-extended into the hash.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    hash ^= *p;
    hash *= kFnv32Prime;
  }
  return hash;
}
