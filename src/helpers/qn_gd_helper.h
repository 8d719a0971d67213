#pragma once
// The helper object of quarnel_gd: turns each thumbnail request into a
// QNThumbnailData, has the thumbnail provider make or fetch the thumbnail,
// and answers with its PNG bytes, or with the single byte 0 when there is no
// thumbnail or the request cannot be decoded.
//
// Threads: ProcessCommand runs on every worker thread; decoding and replying
// need no lock, and the provider makes one thumbnail at a time under its own
// mutex. InitHelper runs on the main thread before any worker.

#include <cstdint>
#include <memory>

#include "helpers/qn_abstract_helper.h"
#include "helpers/qn_thumbnail_provider.h"

struct QNThumbnailData;

class QNGDHelper : public QNAbstractHelper {
 public:
  // Requested sides above this are refused like an undecodable request: the
  // daemon asks for 190, 480 and 800 and refuses sides above 4096 itself;
  // larger ones only cost memory (a 10000-pixel square is 400 MB).
  static constexpr uint32_t kQNMaxThumbnailSide = 4096;

  QNGDHelper() = default;
  ~QNGDHelper() override = default;

  // Routes libgd's own messages into the log; always true.
  bool InitHelper() override;
  bool ProcessCommand(const std::shared_ptr<unsigned char>& data, unsigned int length,
                      std::shared_ptr<QNProcessHelperSocket> connection) override;

  // Reads a request into the record: all seven keys with their types, paths
  // without NUL, and sides from 1 to kQNMaxThumbnailSide. False for anything
  // else (nothing is logged but the DEBUG line of a request that parsed).
  [[nodiscard]] static bool DecodeRequest(const unsigned char* data, unsigned int length, QNThumbnailData& record);

  QNThumbnailProvider& provider() { return provider_; }

 private:
  QNThumbnailProvider provider_;
};
