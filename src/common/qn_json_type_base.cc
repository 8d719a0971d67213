/*
 * Skips the key token when the key is empty, as for array elements.
 */
#include "common/qn_json_type_base.h"

void QNJsonTypeBase::WriteKey(QNRequestDataSerializer::Printer& printer, const std::string& key) {
  if (!key.empty()) printer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}
