#pragma once
// A text value of a message body; written as a JSON string, and unchanged in
// the URL form (the form's writer encodes it).

#include <string>

#include "common/qn_json_type_base.h"

class QNJsonTypeString : public QNJsonTypeBase {
 public:
  explicit QNJsonTypeString(const std::string& value) : value_(value) {}

  void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const override;
  std::string ToString() const override { return value_; }

 private:
  std::string value_;
};
