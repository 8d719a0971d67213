// The own Base64 decoder on arbitrary text (it reads the relay agent's
// challenge), and the own encoder against OpenSSL's with a round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base64.h"
#include "common/qn_encoding.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void DecodeArbitraryText(const uint8_t* data, unsigned size) {
  const unsigned estimate = EstimateBase64DecodedDataSize(size);
  constexpr unsigned kGuard = 8;
  // The guard bytes past the estimate start as 0x5A, so a write beyond the stated capacity shows
  // up in the loop below.
  std::vector<unsigned char> out(estimate + kGuard, 0x5A);
  unsigned length = estimate;
  (void)Base64DecodeData(data, size, out.data(), &length);
  // Must hold for refused text too, as the result is ignored: 7 characters may yield at most 3
  // bytes.
  Check(length <= 3 * (size / 4));
  for (unsigned i = estimate; i < out.size(); ++i) Check(out[i] == 0x5A);
}

void RoundTrip(const uint8_t* data, unsigned size) {
  std::vector<char> text(EstimateBase64EncodedDataSize(size) + 1);
  unsigned textLength = static_cast<unsigned>(text.size());
  Check(Base64EncodeData(data, size, text.data(), &textLength));
  // Padded length without a terminator: 4 bytes give 4 * (6 / 3) = 8 characters, 0 bytes give 0.
  Check(textLength == 4 * ((size + 2) / 3));
  const std::vector<unsigned char> bytes(data, data + size);
  Check(Base64Encode(bytes, false) == std::string(text.data(), textLength));

  std::vector<unsigned char> back(EstimateBase64DecodedDataSize(textLength) + 1);
  unsigned backLength = static_cast<unsigned>(back.size());
  Check(Base64DecodeData(text.data(), textLength, back.data(), &backLength));
  Check(backLength == size);
  // An empty input may come with a null pointer, which memcmp must not be given.
  Check(size == 0 || std::memcmp(back.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // With at most 1 MiB let through, the narrowing to unsigned below loses nothing.
  if (size > (1u << 20)) return 0;
  const auto length = static_cast<unsigned>(size);
  DecodeArbitraryText(data, length);
  RoundTrip(data, length);
  return 0;
}
