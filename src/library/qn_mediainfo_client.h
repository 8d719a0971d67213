#pragma once
// Supervisor and client of the media-info helper program quarnel_mediainfo:
// asks it for the general metadata of one file and reads the answer.
//
// Threads: ExecuteCommand takes no lock of its own; its one caller is the
// metadata extractor's thread, which closes its connection with
// StopCommunication when it ends. The supervision runs as in the base.

#include <filesystem>
#include <memory>
#include <string>

#include "library/qn_abstract_helper_process.h"
#include "library/qn_mediainfo_command_result.h"

class QNMediaInfoClient : public QNAbstractHelperProcess {
 public:
  QNMediaInfoClient(int logLevel, std::filesystem::path logFolder, std::filesystem::path helperFolder,
                    Timing timing = Timing());
  ~QNMediaInfoClient() override = default;

  // The metadata of the file, or an empty pointer when no usable answer came.
  std::shared_ptr<QNMediaInfoCommandResult> ExecuteCommand(std::string path);
  // The same; answered tells an answer without fields (a file the helper
  // cannot open) from an exchange that failed (no reply at all).
  std::shared_ptr<QNMediaInfoCommandResult> ExecuteCommand(const std::string& path, bool& answered);

  // Reads one media-info reply: empty for a reply that does not parse or
  // holds no field; a missing field reads as an empty text.
  static std::shared_ptr<QNMediaInfoCommandResult> InterpretResult(const std::shared_ptr<unsigned char>& reply,
                                                                   unsigned length);

  const char* getProcessPath() const override;
  std::string ProcessName() const override;
  std::shared_ptr<QNProcessHelperSocket> CreateSocket() override;
};
