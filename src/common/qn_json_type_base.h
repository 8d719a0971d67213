#pragma once
// A JSON value of a message body (QNRequestData). A body is a tree of these,
// written either as JSON text (Serialize, through the serializer's printer)
// or as the URL form of the cloud requests (ToString).
//
// Thread-safety: a value is built by one thread; once the body is finished it
// is only read, from any thread.

#include <string>

#include "common/qn_request_data_serializer.h"

class QNJsonTypeBase {
 public:
  QNJsonTypeBase() = default;
  QNJsonTypeBase(const QNJsonTypeBase&) = delete;
  QNJsonTypeBase& operator=(const QNJsonTypeBase&) = delete;
  virtual ~QNJsonTypeBase() = default;

  // Writes the value; a non-empty key is written first as the value's key.
  virtual void Serialize(QNRequestDataSerializer::Printer& printer, const std::string& key) const = 0;
  // The value's text in the URL form of a body.
  virtual std::string ToString() const = 0;

 protected:
  static void WriteKey(QNRequestDataSerializer::Printer& printer, const std::string& key);
};
