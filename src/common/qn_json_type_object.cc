#include "common/qn_json_type_object.h"

#include "common/qn_encoding.h"

void QNJsonTypeObject::AddField(const std::string& key, const std::shared_ptr<QNJsonTypeBase>& value) {
  if (value) fields_.emplace(key, value);
}

void QNJsonTypeObject::Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const {
  WriteKey(printer, key);
  printer.StartObject();
  for (const auto& [fieldKey, value] : fields_) {
    // An empty key still needs its key token inside an object, or the text
    // would not be JSON; Serialize writes none for an empty key.
    if (fieldKey.empty()) printer.Key("", 0);
    value->Serialize(printer, fieldKey);
  }
  printer.EndObject();
}

std::string QNJsonTypeObject::ToString() const {
  std::string form;
  const char* separator = "";
  for (const auto& [fieldKey, value] : fields_) {
    form += separator;
    separator = "&";
    form += fieldKey;
    form += '=';
    form += UrlEncode(value->ToString());
  }
  return form;
}
