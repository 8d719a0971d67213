#pragma once
// QNSignable: base of everything that signs or checks client-protocol
// messages (request handlers, outgoing requests). A signature is the
// HMAC-SHA1 of a base text, "clientId[&uuid][&extra]&msgType&value" followed
// by "&field" for each further field, under the key
// ClientToken(type) + SignatureSalt(); it travels as the 27-byte signature
// message 0xD2 behind the frame it signs.
//
// Threads: one object belongs to one handler or request and is used on one
// thread at a time; the base text lives in the object. The token and id
// lookups are class-wide and read shared, read-only settings.
//
// Guarantees: a signature of a client type outside 1-9, or of a type whose
// token is not configured, never verifies (an empty token would make the key
// the salt alone, which a requester may know or choose); received and
// expected signatures are compared in constant time.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/qn_msg_base.h"

class QNSignable {
 public:
  QNSignable() = default;
  QNSignable(const QNSignable&) = delete;
  QNSignable& operator=(const QNSignable&) = delete;
  virtual ~QNSignable();

  virtual bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) = 0;
  // Starts a new base: client id, "&uuid" and "&extra" when not empty,
  // "&msgType", "&value" (both decimal).
  virtual void InitSignatureBase(unsigned char clientType, unsigned char msgType, unsigned int value,
                                 const std::string& extra);
  virtual void AddSignatureBaseParameter(const std::string& text);
  virtual void AddSignatureBaseParameter(std::int64_t number);
  // HMAC-SHA1 of base under key: 20 bytes.
  virtual std::vector<unsigned char> GenerateSignature(const std::string& base, const std::string& key);
  // Signs the current base with the type's key, then clears the base.
  virtual std::vector<unsigned char> GenerateSignature(unsigned char clientType);
  // The 27-byte signature message of the current base, as client type 1.
  // data and length are not read: the base already holds what is protected.
  virtual std::vector<unsigned char> SignRequestData(const void* data, unsigned int length);
  virtual std::vector<unsigned char> SignRequestData(unsigned char clientType, const void* data, unsigned int length);
  // Default: the current user's e-mail, ":" and password digest (":" alone
  // when nobody is logged in), or empty without the settings service.
  virtual std::string SignatureSalt() const;
  // This server's uuid while the connection manager is registered, else empty.
  virtual std::string tolvane_uuid() const;

  static std::string ClientId(unsigned char clientType);
  // From the settings; empty for a type outside 1-9 or without settings.
  static std::string ClientToken(unsigned char clientType);
  std::string ClientSignatureKey(unsigned char clientType) const;

  const std::string& signature_base() const { return base_; }

 protected:
  // Signs the current base as the received message's client type and
  // compares the result with the received message (its declared size, which
  // must be in the buffer). False at once for a client type that cannot sign.
  bool MatchesReceivedSignature(const QNMsgSignature* received);

 private:
  std::string base_;
};
