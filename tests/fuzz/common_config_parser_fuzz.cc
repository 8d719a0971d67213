// Feeds arbitrary bytes to the settings-file parser as the content of a
// settings file, in both error modes. The parser only reads files, so each
// input is written to one temporary file of this process first.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/qn_preference_file_parser.h"
#include "common/qn_preference_keys.h"

namespace {

// One temporary file for the life of the process.
class ScratchFile {
 public:
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qn-config-fuzz-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    path_ = pattern;
  }
  ~ScratchFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile scratch;
  {
    std::ofstream out(scratch.path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (bool stopOnError : {false, true}) {
    QNPreferenceFileParser parser;
    (void)parser.ParsePreferencesFile(scratch.path(), stopOnError);
    // Whatever was read must be readable back.
    (void)parser.value("Email");
    (void)parser.value("PortNumber", "19500");
    for (const auto& folder : parser.folders()) {
      if (folder.find('\n') != std::string::npos) std::abort();  // a value never spans lines
    }
  }
  return 0;
}
