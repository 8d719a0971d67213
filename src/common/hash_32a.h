#pragma once
// 32-bit FNV-1a over a NUL-terminated text. Pure function, callable from any
// thread. The keys of the MIME tables are made with it, so its values are
// part of how those tables are looked up.

#include <cstdint>

// The FNV-1a 32-bit offset basis: the start value of a fresh hash.
inline constexpr std::uint32_t kFnv32Init = 0x811c9dc5u;

// Hashes the bytes of text up to its NUL, continuing from start (kFnv32Init
// for a fresh hash, or an earlier result to hash several texts as one).
std::uint32_t fnv_32a_str(const char* text, std::uint32_t start);
