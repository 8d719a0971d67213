#pragma once
// 64-bit FNV-1a over a NUL-terminated text. Pure function, callable from any
// thread. Resource ids are made with it (MakeResourceIdFrom), so its values
// are stored in every library database: they must never change.

#include <cstdint>

// The FNV-1a 64-bit offset basis: the start value of a fresh hash.
inline constexpr std::uint64_t kFnv64Init = 0xcbf29ce484222325ull;

// Hashes the bytes of text up to its NUL, continuing from start.
std::uint64_t fnv_64a_str(const char* text, std::uint64_t start);
