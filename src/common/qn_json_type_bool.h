#pragma once
// A boolean value of a message body; JSON true/false, "true"/"false" in the
// URL form.

#include <string>

#include "common/qn_json_type_base.h"

class QNJsonTypeBool : public QNJsonTypeBase {
 public:
  explicit QNJsonTypeBool(bool value) : value_(value) {}

  void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const override;
  std::string ToString() const override { return value_ ? "true" : "false"; }

 private:
  bool value_;
};
