#pragma once
// The own Base64 codec (RFC 4648 standard alphabet, '=' padding, no line
// breaks) over caller buffers, and the buffer-size estimators that go with it.
// Stateless: callable from any thread.
//
// The decoder reads outside input (the relay agent's challenge), so it checks
// every character against a 256-entry table: a character outside the alphabet,
// or '=' anywhere but the padding of a final group, stops decoding. It never
// writes more than 3 * (len / 4) bytes, nor more than the caller's capacity.

// Room for the encoded text of n bytes: m = 4 * ceil(n / 3), plus two
// characters for a line break after every 72 (the encoders write none).
unsigned EstimateBase64EncodedDataSize(unsigned n);

// Room for the bytes decoded from a text of n characters: 3 * ceil(n / 4).
unsigned EstimateBase64DecodedDataSize(unsigned n);

// Encodes len bytes of src into dst. On entry *dstLen is the capacity of dst,
// which is first zero-filled; the text and its NUL are written, and on return
// *dstLen is the text's length. False, with *dstLen 0 and nothing but the
// zero-fill written, when the capacity cannot hold the text and its NUL.
[[nodiscard]] bool Base64EncodeData(const void* src, unsigned len, char* dst, unsigned* dstLen);

// Decodes the whole groups of four characters of src into dst (a shorter rest
// at the end is ignored). On entry *dstLen is the capacity of dst; on return
// the number of bytes written. A group ending in "==" yields one byte, in "="
// two, any other three. False when decoding stopped early: a character outside
// the alphabet, misplaced '=', text after a padded group, or a full buffer;
// the bytes of the groups before that point are kept.
[[nodiscard]] bool Base64DecodeData(const void* src, unsigned len, void* dst, unsigned* dstLen);
