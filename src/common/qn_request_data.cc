/*
 * Wraps the root object for the two output forms: JSON goes through the serializer, while the URL
 * form comes straight from the root.
 */
#include "common/qn_request_data.h"

#include "common/qn_request_data_serializer.h"

void QNRequestData::AddField(const std::string& key, const std::shared_ptr<QNJsonTypeBase>& value) {
  root_.AddField(key, value);
}

std::string QNRequestData::ToJsonString() { return QNRequestDataSerializer::ToJsonString(this); }

std::string QNRequestData::ToUrlString() const { return root_.ToString(); }
