/*
 * Writes the optional key, then the number as a 64-bit integer.
 */
#include "common/qn_json_type_int.h"

#include <cstdint>

void QNJsonTypeInt::Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const {
  WriteKey(printer, key);
  printer.Int64(static_cast<int64_t>(value_));
}
