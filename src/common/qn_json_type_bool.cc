/*
 * Writes the key, if there is one, before the JSON literal.
 */
#include "common/qn_json_type_bool.h"

void QNJsonTypeBool::Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const {
  WriteKey(printer, key);
  printer.Bool(value_);
}
