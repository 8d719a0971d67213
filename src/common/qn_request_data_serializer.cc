/*
 * Prints a message body into a growing buffer that remembers its first allocation failure.
 * ToJsonString runs the printer, takes the text written so far and, while the process-wide switch
 * is on, passes it through the UTF-8 repair.
 */
#include "common/qn_request_data_serializer.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/qn_request_data.h"
#include "common/qn_utf8_utils.h"

std::atomic<bool> QNRequestDataSerializer::repairUtf8_{true};

bool QNRequestDataSerializer::QNJsonMemoryStruct::Grow(std::size_t count) {
  if (failed) return false;
  try {
    // Doubling keeps the number of copies low: the first character makes room for 256, the 257th
    // for 512.
    text.resize(std::max({length + count, 2 * text.size(), std::size_t{256}}));
    return true;
  } catch (const std::bad_alloc&) {
    failed = true;
    return false;
  }
}

std::string QNRequestDataSerializer::QNJsonMemoryStruct::Take() {
  text.resize(length);
  length = 0;
  return std::move(text);
}

std::string QNRequestDataSerializer::ToJsonString(QNRequestData* data) {
  if (data == nullptr) return kFailedText;
  QNJsonMemoryStruct buffer;
  try {
    Printer printer(buffer);
    // A body cut short by a failed allocation is still returned, as far as it got.
    data->root().Serialize(printer, std::string());
  } catch (const std::bad_alloc&) {
    // The printer itself could not be set up.
    if (buffer.length == 0) return kFailedText;
  }
  std::string text = buffer.Take();
  if (!Utf8Repair()) return text;
  return convert_to_utf8(std::move(text));
}

void QNRequestDataSerializer::SetUtf8Repair(bool on) { repairUtf8_.store(on, std::memory_order_relaxed); }

bool QNRequestDataSerializer::Utf8Repair() { return repairUtf8_.load(std::memory_order_relaxed); }
