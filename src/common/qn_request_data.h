#pragma once
// A message body: one root object whose fields are written in byte order of
// their keys, as JSON text (client-protocol replies, helper requests) or as a
// URL form (cloud requests and the text their signatures cover). Subclasses
// add typed setters on top of AddField.
//
// Thread-safety: built by one thread; a finished body may be written from
// any thread.

#include <memory>
#include <string>

#include "common/qn_json_type_object.h"

class QNRequestData {
 public:
  QNRequestData() = default;
  QNRequestData(const QNRequestData&) = delete;
  QNRequestData& operator=(const QNRequestData&) = delete;
  virtual ~QNRequestData() = default;

  // Adds a field to the root; a key already present keeps its first value.
  void AddField(const std::string& key, const std::shared_ptr<QNJsonTypeBase>& value);
  // Pretty-printed JSON (QNRequestDataSerializer::ToJsonString).
  std::string ToJsonString();
  // key=value pairs joined by "&", values URL-encoded.
  std::string ToUrlString() const;

  const QNJsonTypeObject& root() const { return root_; }

 private:
  QNJsonTypeObject root_;
};
