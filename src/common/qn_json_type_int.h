#pragma once
// A signed 64-bit value of a message body; a JSON number, decimal text in the
// URL form.

#include <string>

#include "common/qn_json_type_base.h"

class QNJsonTypeInt : public QNJsonTypeBase {
 public:
  explicit QNJsonTypeInt(long long value) : value_(value) {}

  void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const override;
  std::string ToString() const override { return std::to_string(value_); }

 private:
  long long value_;
};
