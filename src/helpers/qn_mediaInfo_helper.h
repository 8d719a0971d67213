#pragma once
// The helper object of quarnel_mediainfo: answers each media-info request
// {"filePath": path} with the JSON object of eleven general fields of that
// file as MediaInfoLib gives them, all present as strings, or with an object
// without fields when the file cannot be opened or the request not read.
//
// Threads: ProcessCommand runs on every worker thread; the one MediaInfoLib
// handle holds the state of the file it has open, so open, reads and close
// run under the helper's mutex, one request at a time. Parsing and replying
// run outside it. InitHelper runs on the main thread before any worker.

#include <array>
#include <memory>
#include <string>

#include "common/qn_mutex.h"
#include "common/qn_thread_annotations.h"
#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_media_info_library.h"

class QNMediaInfoHelper : public QNAbstractHelper {
 public:
  // The fields of the reply, read in this order.
  static constexpr std::array<const char*, 11> kQNMediaInfoFields = {
      "Title",           "Released_Date",  "Genre",       "Duration", "Performer",    "Album",
      "Album/Performer", "Track/Position", "Description", "Rating",   "FileExtension"};
  static constexpr const char* kQNInfoVersion = "0.7.51; Quarnel Tolvane Linux; 0.0.1";

  // Loads MediaInfoLib by that name (tests name a missing one).
  explicit QNMediaInfoHelper(std::string libraryName = QNMediaInfoLibrary::kQNMediaInfoLibraryName);
  ~QNMediaInfoHelper() override = default;

  // Sets the library's options; always true, also without the library.
  bool InitHelper() override;
  bool ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                      std::shared_ptr<QNProcessHelperSocket> connection) override;

  // The reply text for a file: the eleven fields, or "{}"-like JSON without
  // fields when the path is empty or the file cannot be opened.
  std::string MediaInfoFor(const std::string& path);

 private:
  QNMutex mutex_;
  QNMediaInfoLibrary library_ GUARDED_BY(mutex_);
};
