#include "common/qn_request_data_serializer.h"

#include <new>

#include "common/qn_request_data.h"
#include "common/qn_utf8_utils.h"

std::atomic<bool> QNRequestDataSerializer::repairUtf8_{true};

void QNRequestDataSerializer::QNJsonMemoryStruct::Put(char c) {
  if (failed) return;
  try {
    text.push_back(c);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
}

void QNRequestDataSerializer::QNJsonMemoryStruct::Reserve(std::size_t count) {
  if (failed || text.capacity() - text.size() >= count) return;
  try {
    text.reserve(text.size() + count);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
}

std::string QNRequestDataSerializer::ToJsonString(QNRequestData* data) {
  if (data == nullptr) return kFailedText;
  QNJsonMemoryStruct buffer;
  try {
    Printer printer(buffer);
    data->root().Serialize(printer, std::string());
  } catch (const std::bad_alloc&) {
    if (buffer.text.empty()) return kFailedText;
  }
  if (!Utf8Repair()) return std::move(buffer.text);
  return convert_to_utf8(buffer.text);
}

void QNRequestDataSerializer::SetUtf8Repair(bool on) { repairUtf8_.store(on, std::memory_order_relaxed); }

bool QNRequestDataSerializer::Utf8Repair() { return repairUtf8_.load(std::memory_order_relaxed); }
