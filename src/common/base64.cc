/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, in buffers the
 * caller supplies. The encoder indexes kAlphabet; the decoder looks characters up in kDecodeTable,
 * built from it at compile time, and lets GroupBytes judge each group before any of its bytes are
 * written. In both directions *dstLen goes in as a capacity and comes out as a length.
 */
#include "common/base64.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above 63, so one comparison with 64 rejects them wherever a real sextet is
// required.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so entries left at zero would pass for valid characters.
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

unsigned Saturated(std::uint64_t value) { return value > UINT_MAX ? UINT_MAX : static_cast<unsigned>(value); }

std::uint64_t EncodedLength(unsigned n) { return 4 * ((static_cast<std::uint64_t>(n) + 2) / 3); }

// Number of bytes a group of four table values yields: 3, 2 or 1, or 0 when
// the group is not valid Base64.
unsigned GroupBytes(const std::uint8_t v[4]) {
  if (v[0] >= 64 || v[1] >= 64) return 0;
  if (v[2] == kPad) return v[3] == kPad ? 1 : 0;
  if (v[2] >= 64) return 0;
  if (v[3] == kPad) return 2;
  return v[3] < 64 ? 3 : 0;
}

// A padding character contributes no bits.
std::uint32_t SextetOrZero(std::uint8_t value) { return value < 64 ? value : 0; }

}  // namespace

unsigned EstimateBase64EncodedDataSize(unsigned n) {
  const std::uint64_t m = EncodedLength(n);
  // 54 bytes make m = 72 and a result of 74. The NUL is not counted: 3 bytes give 4, while
  // Base64EncodeData asks for 5.
  return Saturated(m / 72 * 74 + m % 72);
}

unsigned EstimateBase64DecodedDataSize(unsigned n) { return Saturated(3 * ((static_cast<std::uint64_t>(n) + 3) / 4)); }

bool Base64EncodeData(const void* src, unsigned len, char* dst, unsigned* dstLen) {
  const unsigned capacity = *dstLen;
  std::memset(dst, 0, capacity);
  *dstLen = 0;
  if (EncodedLength(len) + 1 > capacity) {
    return false;
  }
  const auto* in = static_cast<const unsigned char*>(src);
  char* out = dst;
  unsigned i = 0;
  // i never passes len, so the subtraction cannot wrap, whereas i + 3 could for a len near
  // UINT_MAX.
  for (; len - i >= 3; i += 3) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  // One byte left over: 0x4D splits into 19 and 16 and is written as TQ==.
  if (len - i == 1) {
    const std::uint32_t group = in[i] << 16;
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = '=';
    *out++ = '=';
  } else if (len - i == 2) {
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8);
    *out++ = kAlphabet[(group >> 18) & 0x3F];
    *out++ = kAlphabet[(group >> 12) & 0x3F];
    *out++ = kAlphabet[(group >> 6) & 0x3F];
    *out++ = '=';
  }
  *out = '\0';
  *dstLen = static_cast<unsigned>(out - dst);
  return true;
}

bool Base64DecodeData(const void* src, unsigned len, void* dst, unsigned* dstLen) {
  const unsigned capacity = *dstLen;
  const auto* in = static_cast<const unsigned char*>(src);
  auto* out = static_cast<unsigned char*>(dst);
  unsigned written = 0;
  bool ok = true;
  for (unsigned i = 0; len - i >= 4; i += 4) {
    const std::uint8_t v[4] = {kDecodeTable[in[i]], kDecodeTable[in[i + 1]], kDecodeTable[in[i + 2]],
                               kDecodeTable[in[i + 3]]};
    const unsigned count = GroupBytes(v);
    // A group that does not fit is refused whole; written never exceeds capacity, so the
    // subtraction cannot wrap.
    if (count == 0 || capacity - written < count) {
      ok = false;
      break;
    }
    // Bits below the last whole byte of a padded group are dropped: TR== gives 0x4D just as TQ==
    // does.
    const std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (SextetOrZero(v[2]) << 6) | SextetOrZero(v[3]);
    out[written++] = static_cast<unsigned char>(group >> 16);
    if (count > 1) out[written++] = static_cast<unsigned char>(group >> 8);
    if (count > 2) out[written++] = static_cast<unsigned char>(group);
    // After TQ==, up to three more characters are still accepted; four or more return false with
    // the one byte kept.
    if (count < 3) {
      // Padding ends the text: a further whole group is not part of it.
      ok = len - (i + 4) < 4;
      break;
    }
  }
  *dstLen = written;
  return ok;
}
