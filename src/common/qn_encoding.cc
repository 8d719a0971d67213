/*
 * Base64 and the digests go through OpenSSL, and a failed call there is logged and gives an empty
 * result. Base64 pushes its input through a chain of two BIOs, while the digests are one-shot
 * calls. The hexadecimal and percent forms share one digit table. The integer helpers work by
 * shifts, so their byte order is the same on every host, whereas swap64 reverses the bytes
 * wherever it runs.
 */
#include "common/qn_encoding.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "common/qn_logger.h"

namespace {

// Frees every BIO linked behind the one held, so a single owner is enough for a whole chain.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Takes the oldest entry off this thread's OpenSSL error queue; later entries stay queued.
std::string OpenSslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof(text));
  return text;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string Base64Encode(const std::vector<unsigned char>& data, bool lineBreaks) {
  BioPtr chain(BIO_new(BIO_f_base64()));
  BIO* memory = BIO_new(BIO_s_mem());
  if (!chain || memory == nullptr) {
    // Nothing owns memory before the push, so it is freed by hand here; BIO_free accepts null.
    BIO_free(memory);
    QN_LOG_ERROR("Base64Encode: cannot create the OpenSSL filter: " << OpenSslError());
    return {};
  }
  BIO_push(chain.get(), memory);  // the chain owns memory from here on
  if (!lineBreaks) {
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
  }
  // BIO_write takes an int: feed big inputs in slices.
  constexpr std::size_t kSlice = 1 << 30;
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t slice = std::min(kSlice, data.size() - done);
    const int written = BIO_write(chain.get(), data.data() + done, static_cast<int>(slice));
    if (written <= 0) {
      QN_LOG_ERROR("Base64Encode: write failed: " << OpenSslError());
      return {};
    }
    done += static_cast<std::size_t>(written);
  }
  // The filter encodes three bytes at a time and holds back a remainder; the flush writes it with
  // padding. The single byte 0x4D comes out as "TQ==" only after this step.
  if (BIO_flush(chain.get()) != 1) {
    QN_LOG_ERROR("Base64Encode: flush failed: " << OpenSslError());
    return {};
  }
  char* text = nullptr;
  // text points into the memory BIO's own buffer, so it must be copied before chain is destroyed.
  const long length = BIO_get_mem_data(memory, &text);
  return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string();
}

std::vector<unsigned char> Md5(const std::string& data) {
  // Sized for the largest digest OpenSSL has, then cut to the length actually written.
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    QN_LOG_ERROR("Md5: digest failed: " << OpenSslError());
    return {};
  }
  digest.resize(length);
  return digest;
}

std::vector<unsigned char> HmacSHA1(const std::string& message, const std::string& key) {
  std::vector<unsigned char> mac(EVP_MAX_MD_SIZE);
  std::size_t length = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), mac.size(),
                &length) == nullptr) {
    QN_LOG_ERROR("HmacSHA1: HMAC failed: " << OpenSslError());
    return {};
  }
  mac.resize(length);
  return mac;
}

std::string UrlEncode(const std::string& text) {
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (const char c : text) {
    // A plain char may be signed, and a negative value would index outside the digit table. The
    // bytes C3 A9 become "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    if (IsUnreserved(byte)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(kHexDigits[byte >> 4]);
      encoded.push_back(kHexDigits[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string to_hex_string(const std::vector<unsigned char>& bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

void intToByteArray(std::uint32_t value, unsigned char* out) {
  // Each cast keeps the low eight bits: 0x01020304 is stored as 01 02 03 04.
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

void intToByteArray(std::uint32_t value, char* out) { intToByteArray(value, reinterpret_cast<unsigned char*>(out)); }

std::uint32_t intFromByteArray(const unsigned char* in) {
  // Each byte is widened before the shift, since it would otherwise promote to a signed int, which
  // 0x80 << 24 does not fit.
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

std::uint32_t intFromByteArray(const char* in) { return intFromByteArray(reinterpret_cast<const unsigned char*>(in)); }

void shortToByteArray(std::uint16_t value, unsigned char* out) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

void shortToByteArray(std::uint16_t value, char* out) {
  shortToByteArray(value, reinterpret_cast<unsigned char*>(out));
}

std::uint64_t swap64(std::uint64_t value) { return __builtin_bswap64(value); }
