/*
 * Writes the key, then the value by explicit length, so embedded NULs survive.
 */
#include "common/qn_json_type_string.h"

void QNJsonTypeString::Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const {
  WriteKey(printer, key);
  printer.String(value_.data(), static_cast<rapidjson::SizeType>(value_.size()));
}
