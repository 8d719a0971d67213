#pragma once
// QNHandleJSON: base of the handlers that answer with JSON. It keeps the
// reply's fields (ordered by key), writes them as one compact JSON object of
// strings, and sends signed JSON replies: the frame, then, only when that
// went out, its signature as client type 1 over "...&type&length&json".
// Threads: as QNHandleAbstract (its connection's read thread).

#include <map>
#include <string>
#include <vector>

#include "protocol/qn_handle_abstract.h"

class QNHandleJSON : public QNHandleAbstract {
 public:
  enum class ReplyResult { kSent, kFrameFailed, kSignatureFailed };

  // Sets a reply field, replacing an earlier value of the key.
  void AddParameter(const std::string& key, const std::string& value);
  // {"key":"value",...} in byte order of the keys, without blanks.
  std::string CreateJsonString() const;
  static std::vector<unsigned char> JsonToData(const std::string& text);
  // The pretty-printed body {"code":code,"msg":message,"stat":"failed"}.
  std::string CreateErrorResponse(int code, const std::string& message) const;
  // The JSON error reply 0xFF, signed.
  bool SendErrorResponse(int code, const std::string& message);

 protected:
  // A plain frame of the type with the text as payload, then its signature.
  ReplyResult SendSignedJsonReply(unsigned char replyType, const std::string& json);

 private:
  std::map<std::string, std::string> fields_;
};
