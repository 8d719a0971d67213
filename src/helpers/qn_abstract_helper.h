#pragma once
// The one helper object of a helper program: what quarnel_gd and
// quarnel_mediainfo do with a request. The socket server hands every received
// frame to ProcessCommand on the worker thread of its connection, so
// ProcessCommand runs on several threads at once and must guard whatever it
// shares. InitHelper runs once on the main thread before any worker exists.

#include <memory>

class QNProcessHelperSocket;

class QNAbstractHelper {
 public:
  QNAbstractHelper() = default;
  QNAbstractHelper(const QNAbstractHelper&) = delete;
  QNAbstractHelper& operator=(const QNAbstractHelper&) = delete;
  virtual ~QNAbstractHelper() = default;

  // One-time set-up; false ends the program without serving.
  virtual bool InitHelper() = 0;

  // Handles one frame payload of `length` bytes (0 for an empty frame) and
  // writes exactly one reply frame on the connection while it is valid. The
  // result says whether the request could be decoded; callers ignore it.
  virtual bool ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                              std::shared_ptr<QNProcessHelperSocket> connection) = 0;
};
