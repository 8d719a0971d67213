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
  // The output buffer of one serialisation; stops taking text after its
  // first failed allocation.
  struct QNJsonMemoryStruct {
    using Ch = char;
    void Put(char c);
    void Flush() {}
    // RapidJSON reserves room before each token and then writes it with
    // PutUnsafe; these overloads (found by argument lookup) keep that path
    // cheap and bounded by the same failure rule.
    friend void PutReserve(QNJsonMemoryStruct& stream, std::size_t count) { stream.Reserve(count); }
    friend void PutUnsafe(QNJsonMemoryStruct& stream, char c) { stream.Put(c); }
    void Reserve(std::size_t count);

    std::string text;
    bool failed = false;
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
