#pragma once
// Encodings and digests of the cloud requests and the client protocol:
// Base64 through OpenSSL, MD5, HMAC-SHA1, URL encoding, hexadecimal text and
// the big-endian byte helpers of the wire formats. Stateless and reentrant:
// callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

// Standard Base64 (RFC 4648) through OpenSSL's base64 filter. Without line
// breaks the text has no newline at all; with them OpenSSL's own layout (a
// newline after every 64 characters and at the end).
std::string Base64Encode(const std::vector<unsigned char>& data, bool lineBreaks);

// The 16-byte MD5 digest of the bytes of data.
std::vector<unsigned char> Md5(const std::string& data);

// The 20-byte HMAC-SHA1 of message under key (message first, key second).
// Empty only if the crypto library refuses SHA-1 (logged).
std::vector<unsigned char> HmacSHA1(const std::string& message, const std::string& key);

// Every byte outside the RFC 3986 unreserved set as %XX (upper case).
std::string UrlEncode(const std::string& text);

// Two upper-case hexadecimal digits per byte, no separator.
std::string to_hex_string(const std::vector<unsigned char>& bytes);

// Big-endian (network order) integers of the wire formats. The readers need
// 4 (or 2) readable bytes.
void intToByteArray(std::uint32_t value, unsigned char* out);
void intToByteArray(std::uint32_t value, char* out);
std::uint32_t intFromByteArray(const unsigned char* in);
std::uint32_t intFromByteArray(const char* in);
void shortToByteArray(std::uint16_t value, unsigned char* out);
void shortToByteArray(std::uint16_t value, char* out);

// The value with its eight bytes in reverse order: host order to the
// big-endian wire order and back on the little-endian machines we run on.
std::uint64_t swap64(std::uint64_t value);
