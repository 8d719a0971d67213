/*
 * Answers a thumbnail request in a fixed order: parse, signature, path lookup, shared key, file
 * state, size limits, picture job, reply. ParseMsg has to come first, because it fills the key and
 * signature pointers that the salt, the signature base and the key check read later. From the path
 * lookup up to the picture job, a step that fails sends one error code and ends the request. Past
 * those steps a shared job object carries the wanted size to the thumbnail stack and brings the
 * picture back, which goes out as a details reply followed by chunks.
 */
#include "protocol/qn_handle_get_thumbnail.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/qn_log_text.h"
#include "common/qn_logger.h"
#include "common/qn_service_registry.h"
#include "common/qn_timer.h"
#include "daemon/qn_preferences.h"
#include "library/qn_db_utils.h"
#include "library/qn_thumb_stack_manager.h"
#include "library/qn_thumbnail_data.h"
#include "protocol/qn_details_reply.h"
#include "protocol/qn_msg_get_thumbnail.h"
#include "protocol/qn_request_frame.h"
#include "protocol/qn_shared_key_check.h"

namespace {

constexpr QNHandleAbstract::AdmissionLog kAdmission{.handler = "QNHandleGetThumbnail"};

}  // namespace

QNHandleGetThumbnail::QNHandleGetThumbnail() = default;
QNHandleGetThumbnail::~QNHandleGetThumbnail() = default;

std::string QNHandleGetThumbnail::SignatureSalt() const {
  if (secret_key_ == nullptr) {
    return QNHandleAbstract::SignatureSalt();
  }
  // The key is raw bytes, so the length is given explicitly; a zero byte inside it does not cut
  // the salt short.
  return std::string(reinterpret_cast<const char*>(secret_key_), QNMsgGetThumbnailRequest::kKeySize);
}

bool QNHandleGetThumbnail::ParseMsg(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  return QNRequestFrame::ParseKeyed(frame, size, QNMsgGetThumbnailRequest::kPayloadWithoutKey, consumed, secret_key_,
                                    signature_);
}

// The base takes id, width, height, full-screen flag and, for keyed requests only, the key last.
// Order and presence are part of what is signed, so a change here makes signatures from existing
// clients stop matching.
bool QNHandleGetThumbnail::ValidateRequestSignature(QNMsgServerBase* frame, QNMsgSignature* signature) {
  const auto* request = reinterpret_cast<const QNMsgGetThumbnailRequest*>(frame);
  InitSignatureBase(signature->client_type, kQNMsgGetThumbnail, frame->length(), frame->DbVersionForSignature());
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->resource_id()));
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->width()));
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->height()));
  AddSignatureBaseParameter(static_cast<std::int64_t>(request->full_screen));
  if (secret_key_ != nullptr) {
    AddSignatureBaseParameter(request->SecretKey());
  }
  return MatchesReceivedSignature(signature);
}

// Sends header and data in pairs until the size is reached: 300000 bytes go out as 131072, 131072
// and 37856. A size of 0 sends nothing and never touches the pointer. The first failed send ends
// the loop, since later pieces would no longer line up with their headers.
void QNHandleGetThumbnail::SendPicture(const unsigned char* picture, std::uint64_t size) {
  std::uint64_t sent = 0;
  while (sent < size) {
    // The minimum is taken in 64 bits and only then narrowed, so a large remainder cannot wrap to
    // a small count.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - sent, kChunkSize));
    const QNMsgThumbnailChunkResponse head(n);
    if (!Send(&head, static_cast<unsigned>(head.MsgSize())) || !Send(picture + sent, n)) {
      QN_LOG_ERROR("Unable to send chunk header data.");
      return;
    }
    sent += n;
  }
}

// Returns false only when parsing fails; a request refused later still counts as handled and gives
// true.
bool QNHandleGetThumbnail::ProcessRequest(QNMsgServerBase* frame, unsigned size, unsigned& consumed) {
  namespace fs = std::filesystem;
  if (!ParseMsg(frame, size, consumed)) {
    return false;
  }
  QNConnectionBreak connectionBreak(*this);
  const auto* request = reinterpret_cast<const QNMsgGetThumbnailRequest*>(frame);
  if (!AdmitSignedRequest(frame, signature_, kAdmission)) {
    return true;
  }
  const std::uint64_t resourceId = request->resource_id();
  const std::string path = GetFileFromId(resourceId);
  if (path.empty()) {
    QN_LOG_ERROR("Unable to obtain resource using its id " << resourceId);
    SendError(kQNErrorResourceNotFound);
    return true;
  }
  std::string recipient;
  // The key is checked against this resource id, and only if the request carries one. An unknown
  // id has already been answered as not found by then.
  if (secret_key_ != nullptr && !QNSharedKeyCheck::Accepted(request->SecretKey(), resourceId, recipient)) {
    QN_LOG_ERROR("GetThumbnailHandler: shared file passphrase validation failed");
    SendError(kQNErrorSharedKeyRejected);
    return true;
  }
  QN_LOG_INFO("Requested thumbnail for \"" << QNLogText(path) << "\"");
  QNTimer timer;

  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing file can set the error code too, so it is let through here and answered as not found
  // below instead of as a file system error.
  if (error && status.type() != fs::file_type::not_found) {
    QN_LOG_ERROR("Exception when trying to open file. " << error.message());
    SendError(kQNErrorFileSystem);
    return true;
  }
  if (!fs::exists(status)) {
    QN_LOG_ERROR("The resource \"" << QNLogText(path) << "\" doesn't exist.");
    SendError(kQNErrorResourceNotFound);
    return true;
  }
  if (fs::is_directory(status)) {
    QN_LOG_ERROR("The resource \"" << QNLogText(path) << " is directory.");
    SendError(kQNErrorResourceNotFound);
    return true;
  }

  const std::uint32_t width = request->width();
  const std::uint32_t height = request->height();
  // The limit is inclusive: 4096 passes, 4097 is refused.
  if (width == 0 || height == 0 || width > kMaxThumbnailSide || height > kMaxThumbnailSide) {
    QN_LOG_ERROR("Refused thumbnail size " << width << "x" << height << " for \"" << QNLogText(path) << "\"");
    SendError(kQNErrorThumbnailFailed);
    return true;
  }
  auto stack = QNServiceRegistry::RetriveService<QNThumbStackManager>(kQNThumbStackManagerName);
  if (!stack) {
    QN_LOG_ERROR("Unable to get Thumbs Manager!");
    SendError(kQNErrorThumbnailFailed);
    return true;
  }

  // This shared pointer keeps the job, and with it the picture buffer, alive until SendPicture is
  // done.
  auto job = std::make_shared<QNThumbnailData>();
  job->path = path;
  job->fullScreen = request->full_screen != 0;
  job->resourceId = static_cast<std::int64_t>(resourceId);
  // With both kept sizes present, 150x120 becomes 190x190, and a full-screen 700x400 becomes
  // 480x800 because it fits when turned. If 150x120 has no small thumbnail it stays as asked; the
  // large one is not tried.
  const auto snapped = SnapSize(width, height, job->fullScreen, [resourceId](bool big) {
    return thumbExists(static_cast<long long>(resourceId), big);
  });
  job->width = snapped.first;
  job->height = snapped.second;
  // Without the preferences service the job still runs, with its folder fields left as
  // constructed.
  if (auto preferences = QNServiceRegistry::RetriveService<QNPreferences>(kQNPreferencesServiceName)) {
    job->thumbnailFolder = preferences->thumbnail_folder();
    job->defaultThumbnailFolder = preferences->default_thumbnail_folder();
  }
  (void)stack->ProcessThumb(job);
  // The outcome is read from the job's flags, not from the call's result; failed takes precedence
  // if both are set.
  if (job->failed || job->evicted) {
    QN_LOG_ERROR("Unable to generate thumbnail for \"" << QNLogText(path) << "\" with id " << resourceId
                                                       << (job->failed ? ". Error case!" : ". Eviction case!"));
    SendError(job->failed ? kQNErrorThumbnailFailed : kQNErrorThumbnailDropped);
    return true;
  }

  QN_LOG_INFO("Obtaining thumbnail took " << timer.get_duration());
  // No image, or a negative size, counts as 0; casting -1 directly would announce an enormous
  // picture. The client then gets a details reply of size 0 and no chunks.
  const std::uint64_t pictureSize =
      job->image ? static_cast<std::uint64_t>(std::max<std::int64_t>(job->imageSize, 0)) : 0;
  const QNMsgThumbnailDetailsResponse details(pictureSize);
  // The details go first because they announce the byte total; if they cannot be sent, no picture
  // data follows.
  if (!QNDetailsReply::Send(*this, kQNMsgThumbnailDetailsResponse, &details, details.MsgSize(), 0,
                            static_cast<std::int64_t>(pictureSize))) {
    return true;
  }
  timer.reset();
  SendPicture(job->image.get(), pictureSize);
  QN_LOG_INFO("Sending thumbnail took " << timer.get_duration());
  return true;
}
