#pragma once
// Supervisor and client of the thumbnail helper program quarnel_gd: asks it
// for one thumbnail at a time and judges the reply.
//
// Threads: ExecuteCommand holds the client's recursive mutex for the whole
// exchange, so one thumbnail exchange is in flight at a time; its caller is
// the thumbnail job stack's processor thread. The supervision runs as in the
// base.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "library/qn_abstract_helper_process.h"

class QNGDClient : public QNAbstractHelperProcess {
 public:
  // What one thumbnail request carries (the fields of a thumbnail job).
  struct Request {
    std::string path;
    uint32_t width = 0;
    uint32_t height = 0;
    bool fullScreen = false;
    uint64_t resourceId = 0;
    std::string thumbnailFolder;
    std::string defaultThumbnailFolder;
    bool cacheOnly = false;
  };

  QNGDClient(int logLevel, std::filesystem::path logFolder, std::filesystem::path helperFolder,
             Timing timing = Timing());
  ~QNGDClient() override = default;

  // One thumbnail exchange. True for a reply of two bytes or more, or of one
  // byte when the request is cache-only; image and imageSize are then the
  // reply. Otherwise false, leaving both as they were: a lone byte is the
  // helper's "no thumbnail".
  bool ExecuteCommand(const Request& request, std::shared_ptr<unsigned char>& image, unsigned& imageSize);

  // The JSON text of the request.
  static std::string RequestText(const Request& request);

  const char* getProcessPath() const override;
  std::string ProcessName() const override;
  std::shared_ptr<QNProcessHelperSocket> CreateSocket() override;

 private:
  QNRecursiveMutex exchangeMutex_;
};
