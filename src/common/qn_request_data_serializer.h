#pragma once
// Writes a message body (QNRequestData) as pretty-printed JSON text, fields of
// every object in byte order of their keys. The text goes through RapidJSON's
// PrettyWriter into an output buffer of our own, so that an allocation failure
// ends the text early instead of ending the process.
//
// The daemon's text is then repaired to valid UTF-8 (each invalid sequence
// becomes U+FFFD): file names from the disk need not be UTF-8, while the
// daemon's peers read its JSON as UTF-8. The helper programs send their text
// unchanged; they turn the repair off once at start-up with SetUtf8Repair.
//
// Thread-safety: ToJsonString may run on any thread for a finished body; the
// repair switch is an atomic flag.

#include <rapidjson/prettywriter.h>

#include <atomic>
#include <cstddef>
#include <string>

class QNRequestData;

class QNRequestDataSerializer {
 public:
  // The output buffer of one serialisation. After its first failed
  // allocation it takes no more text, so the printed text just ends there.
  struct QNJsonMemoryStruct {
    using Ch = char;
    // Called once per character: inline, one bounds test in the usual case.
    void Put(char c) {
      if (!failed && (length < text.size() || Grow(1))) text[length++] = c;
    }
    void Flush() {}
    void Reserve(std::size_t count) {
      if (text.size() - length < count) Grow(count);
    }
    // RapidJSON reserves room before each token and then writes it with
    // PutUnsafe; these overloads (found by argument lookup) route both
    // through the checks above.
    friend void PutReserve(QNJsonMemoryStruct& stream, std::size_t count) { stream.Reserve(count); }
    friend void PutUnsafe(QNJsonMemoryStruct& stream, char c) { stream.Put(c); }
    // The text written so far; the buffer is left empty.
    std::string Take();

    std::string text;  // text[0, length) is written; the rest is room
    std::size_t length = 0;
    bool failed = false;

   private:
    bool Grow(std::size_t count);
  };

  using Printer = rapidjson::PrettyWriter<QNJsonMemoryStruct>;

  // Printed when no printer can be set up.
  static constexpr const char* kFailedText = "{ }";

  QNRequestDataSerializer() = delete;

  static std::string ToJsonString(QNRequestData* data);

  // On by default (the daemon); the helper programs turn it off.
  static void SetUtf8Repair(bool on);
  static bool Utf8Repair();

 private:
  static std::atomic<bool> repairUtf8_;
};
