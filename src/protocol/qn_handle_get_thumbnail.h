#pragma once
// QNHandleGetThumbnail: the get-thumbnail request 0xCD. The handler turns the
// requested size into a job of the thumbnail job stack (which has quarnel_gd
// make the picture or take it from its cache), waits for it, and answers
// with the signed details reply 0xCE (the picture's size) and the picture in
// unsigned chunk frames 0xCF of at most 131072 bytes. A size that fits one of
// the two sizes the library keeps (190x190, 480x800) is moved onto it when
// that thumbnail was made already, so the cached file serves it.
//
// Threads: the connection's read thread, blocked in ProcessThumb until the
// job stack's processor served, evicted or failed the job.
//
// Guarantees: a width or height of 0 or above kMaxThumbnailSide is refused
// (105) before any job is made, so no client can have the helper allocate a
// picture of gigabytes; a shared key of a keyed request is checked like a
// download's.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/qn_constants.h"
#include "protocol/qn_handle_abstract.h"

class QNHandleGetThumbnail : public QNHandleAbstract {
 public:
  class QNHandleGetThumbnailCreator : public QNHandleAbstractCreator {
   public:
    std::unique_ptr<QNHandleAbstract> new_inst() const override { return std::make_unique<QNHandleGetThumbnail>(); }
  };

  static constexpr std::uint32_t kChunkSize = 131072;
  // The largest width or height a client may ask for.
  static constexpr std::uint32_t kMaxThumbnailSide = 4096;

  QNHandleGetThumbnail();
  ~QNHandleGetThumbnail() override;

  bool ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) override;
  // The 32 key bytes when the request carries a key, else the account's salt.
  std::string SignatureSalt() const override;
  bool ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;
  bool ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) override;

  // The job size for a requested size: 190x190 when the request fits the
  // small size and smallExists, else 480x800 when it fits the large size
  // (turned on its side for a full-screen request) and largeExists, else the
  // request. The existence tests run only when the size fits.
  template <typename ExistsFunction>
  static std::pair<std::uint32_t, std::uint32_t> SnapSize(std::uint32_t width, std::uint32_t height, bool fullScreen,
                                                          ExistsFunction exists);

 private:
  void SendPicture(const unsigned char* picture, std::uint64_t size);

  const std::uint8_t* secret_key_ = nullptr;
  QNMsgSignature* signature_ = nullptr;
};

template <typename ExistsFunction>
std::pair<std::uint32_t, std::uint32_t> QNHandleGetThumbnail::SnapSize(std::uint32_t width, std::uint32_t height,
                                                                       bool fullScreen, ExistsFunction exists) {
  constexpr auto kSmallWidth = static_cast<std::uint32_t>(kQNSmallThumbWidth);
  constexpr auto kSmallHeight = static_cast<std::uint32_t>(kQNSmallThumbHeight);
  constexpr auto kLargeWidth = static_cast<std::uint32_t>(kQNLargeThumbWidth);
  constexpr auto kLargeHeight = static_cast<std::uint32_t>(kQNLargeThumbHeight);
  if (width <= kSmallWidth && height <= kSmallHeight) {
    return exists(false) ? std::pair{kSmallWidth, kSmallHeight} : std::pair{width, height};
  }
  const bool fitsLarge = (width <= kLargeWidth && height <= kLargeHeight) ||
                         (fullScreen && height <= kLargeWidth && width <= kLargeHeight);
  if (fitsLarge && exists(true)) {
    return {kLargeWidth, kLargeHeight};
  }
  return {width, height};
}
