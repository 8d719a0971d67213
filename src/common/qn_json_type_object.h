#pragma once
// An object value of a message body. Fields are kept, and always written, in
// plain byte order of their keys: the cloud's signature covers the URL form
// in exactly that order, and the client protocol's signatures cover the JSON
// text as sent. A key that is already present keeps its first value.

#include <map>
#include <memory>
#include <string>

#include "common/qn_json_type_base.h"

// Byte-wise key order ("Z" before "a", shorter prefix first).
struct QNContentMapKeyCompare {
  bool operator()(const std::string& a, const std::string& b) const { return a.compare(b) < 0; }
};

class QNJsonTypeObject : public QNJsonTypeBase {
 public:
  using FieldMap = std::map<std::string, std::shared_ptr<QNJsonTypeBase>, QNContentMapKeyCompare>;

  QNJsonTypeObject() = default;

  // Inserts the field; when the key is already present the first value stays.
  void AddField(const std::string& key, const std::shared_ptr<QNJsonTypeBase>& value);
  const FieldMap& fields() const { return fields_; }

  void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const override;
  // URL form: key=UrlEncode(value's ToString()) joined by "&", in key order.
  // Keys are written as they are.
  std::string ToString() const override;

 private:
  FieldMap fields_;
};
