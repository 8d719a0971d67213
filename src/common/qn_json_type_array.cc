/*
 * Null values are dropped when added, so Serialize can call every element unchecked; elements are
 * written with an empty key.
 */
#include "common/qn_json_type_array.h"

void QNJsonTypeArray::AddValue(const std::shared_ptr<QNJsonTypeBase>& value) {
  if (value) values_.push_back(value);
}

void QNJsonTypeArray::Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const {
  WriteKey(printer, key);
  printer.StartArray();
  for (const auto& value : values_) value->Serialize(printer, std::string());
  printer.EndArray();
}
