#pragma once
// An array value of a message body, elements in insertion order. The URL form
// has no array syntax: an array there is its class name (no request sends one).

#include <memory>
#include <string>
#include <vector>

#include "common/qn_json_type_base.h"

class QNJsonTypeArray : public QNJsonTypeBase {
 public:
  QNJsonTypeArray() = default;

  void AddValue(const std::shared_ptr<QNJsonTypeBase>& value);

  void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const override;
  std::string ToString() const override { return "QNJsonTypeArray"; }

 private:
  std::vector<std::shared_ptr<QNJsonTypeBase>> values_;
};
